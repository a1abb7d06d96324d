// Win32 waveform-audio calls over OSS, and the two poll threads that complete headers.
#include "portability/wave.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/soundcard.h>

#include "portability/fakeoss.h"
#include "portability/sounddev.h"

std::atomic<int> bUnixQuitting{0};

namespace {

std::vector<CAudioDevice *> g_devices;
AudioEvent g_playEvent;
AudioEvent g_captureEvent;
std::atomic<int> g_stopPolling{0};

// The shared write buffer: only the audio manager's thread writes.
BYTE *g_writeBuffer = nullptr;
DWORD g_writeCapacity = 0;

constexpr int kOpenAttempts = 10;
constexpr uint32_t kDuplexRetryUs = 500000;
constexpr uint32_t kSimplexRetryUs = 50000;
constexpr int kCloseWaitMs = 1000;
// The poll threads' period while they wait for the device.
constexpr uint64_t kPollUs = 10000;
// Bytes cannot be played or captured sooner than their duration, so a poll
// thread that waits for them sleeps that long instead of waking every period
// to find half a buffer; a little over it, so that they are there, and never
// past a bound, so that a close or reset is not kept waiting for the thread.
constexpr uint64_t kDueSlackUs = 500;
constexpr uint64_t kLongestWaitUs = 40000;
// The least playback buffer a device should offer, in seconds of its format.
constexpr uint64_t kLeastPlayBufferSeconds = 3;

OssSeam &Os() { return OssCurrentSeam(); }

bool Quitting() { return bUnixQuitting.load(std::memory_order_acquire) != 0 || g_stopPolling.load() != 0; }

// Every sleep of this layer goes through the seam, so tests can see the waits.
void SleepUs(uint64_t us) {
  while (us > 0) {
    uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(us, 1000000000u));
    Os().sleep_us(step);
    us -= step;
  }
}

uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void Say(const char *text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void MarkDone(WAVEHDR *h) { h->dwFlags.fetch_or(WHDR_DONE, std::memory_order_release); }

CAudioDevice *Record(void *handle) { return static_cast<CAudioDevice *>(handle); }

// Microseconds the device needs to play `length` bytes in its current format; 0 while closed.
uint64_t DurationUs(const CAudioDevice &d, DWORD length) {
  uint64_t per_second = static_cast<uint64_t>(d.m_bytesPerSample) * d.m_channels * d.m_rate;
  if (per_second == 0)
    return 0;
  return static_cast<uint64_t>(length) * 1000000u / per_second;
}

uint64_t BytesPerSecond(const CAudioDevice &d) {
  return static_cast<uint64_t>(d.m_bytesPerSample) * d.m_channels * d.m_rate;
}

// How long a poll thread sleeps for `missing` bytes at `perSecond`: their
// duration, at least one poll period.
uint64_t WaitForBytesUs(uint64_t perSecond, DWORD missing) {
  if (perSecond == 0)
    return kPollUs;
  uint64_t due = static_cast<uint64_t>(missing) * 1000000u / perSecond;
  return std::clamp(due + kDueSlackUs, kPollUs, kLongestWaitUs);
}

bool DescriptorInUse(const CAudioDevice *d) { return d->m_captureReading || d->m_writing > 0; }

// Closes the record's descriptor with the device lock held in `lock`. While the
// capture thread reads or a write is under way, waits for them to leave; past the
// deadline the last of them closes it, so the number is never reused under them.
void CloseDescriptor(CAudioDevice *d, std::unique_lock<std::mutex> &lock) {
  int fd = d->m_fd;
  d->m_fd = -1;
  d->m_rate = d->m_channels = d->m_bytesPerSample = 0;
  if (fd < 0)
    return;
  if (DescriptorInUse(d)) {
    d->m_closeWaiting = true;
    bool left = d->m_descriptorFree.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                                             [d] { return !DescriptorInUse(d); });
    d->m_closeWaiting = false;
    if (!left) {
      fprintf(stdout, "waveClose: device %s still in use, closed when its reader or writer leaves\n",
              d->m_path.c_str());
      fflush(stdout);
      d->m_deferredClose.push_back(fd);
      return;
    }
  }
  Os().close(fd);
}

// A reader or writer has left the descriptor (device lock held): the last one out
// closes what a late close left behind and wakes a waiting close.
void LeaveDescriptorLocked(CAudioDevice *d) {
  if (!DescriptorInUse(d)) {
    for (int fd : d->m_deferredClose)
      Os().close(fd);
    d->m_deferredClose.clear();
  }
  d->m_descriptorFree.notify_all();
}

// Whether the mapper may take the record for the requested format.
bool MapperAccepts(const CAudioDevice &d, const tWAVEFORMATEX &f) {
  if ((f.nChannels == 2 && !d.m_stereo) || (f.nChannels == 1 && !d.m_mono) || f.nChannels < 1 ||
      f.nChannels > 2)
    return false;
  if ((f.wBitsPerSample == 8 && !d.m_8bit) || (f.wBitsPerSample == 16 && !d.m_16bit) ||
      (f.wBitsPerSample != 8 && f.wBitsPerSample != 16))
    return false;
  for (int i = 0; i < 16; ++i) {
    const AudioRateRow &row = kAudioRateTable[i];
    if (row.rate == f.nSamplesPerSec && row.channels == f.nChannels && row.bits == f.wBitsPerSample)
      return (d.m_rows & (1u << i)) != 0;
  }
  return true; // a rate outside the table is tried by the open itself
}

// Within about 1 %: what a driver may answer for a rate it plays correctly.
bool RateClose(int64_t asked, int64_t answered) {
  int64_t off = answered > asked ? answered - asked : asked - answered;
  return answered > 0 && off * 100 <= asked;
}

bool SameFormat(const CAudioDevice &d, const tWAVEFORMATEX &f) {
  return RateClose(f.nSamplesPerSec, d.m_rate) && f.nChannels == d.m_channels &&
         f.wBitsPerSample == 8 * d.m_bytesPerSample;
}

// A sound server's OSS layer answers "no limit on the number of fragments"
// with a dozen of them: 192 ms of 256-byte fragments, less than the phone
// keeps queued, and its free space is only brought up to date about a second
// after the stream starts, so writes at a stream's start would be refused and
// dropped. Such a device is asked for enough fragments to hold a few
// seconds; a driver that already offers that (or cannot give more) stays as
// it is. Only the fill the phone keeps decides the delay, not the capacity.
void EnsurePlayBuffer(int fd, DWORD rate, DWORD channels, DWORD bytes) {
  audio_buf_info info{};
  if (Os().ioctl(fd, SNDCTL_DSP_GETOSPACE, &info) != 0 || info.fragsize <= 0 || info.fragstotal <= 0)
    return;
  const uint64_t have = uint64_t(info.fragstotal) * uint64_t(info.fragsize);
  const uint64_t want = kLeastPlayBufferSeconds * rate * channels * bytes;
  if (have >= want)
    return;
  int frag = int(std::min<uint64_t>(0x7FFF, (want + 255) / 256) << 16) | 0x0008;
  if (Os().ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &frag) != 0)
    Say("... WARNING Failed to set fragment size");
}

// Sets the requested format on `fd` and checks what the driver answered.
// 0 with the answers, or WAVERR_BADFORMAT.
MMRESULT SetFormat(int fd, const tWAVEFORMATEX &f, DWORD *rate, DWORD *channels, DWORD *bytes) {
  int want_fmt = f.wBitsPerSample == 8 ? AFMT_U8 : AFMT_S16_LE;
  int fmt = want_fmt;
  if (Os().ioctl(fd, SNDCTL_DSP_SETFMT, &fmt) != 0)
    return WAVERR_BADFORMAT;
  int ch = f.nChannels;
  if (Os().ioctl(fd, SNDCTL_DSP_CHANNELS, &ch) != 0)
    return WAVERR_BADFORMAT;
  int speed = static_cast<int>(f.nSamplesPerSec);
  if (Os().ioctl(fd, SNDCTL_DSP_SPEED, &speed) != 0)
    return WAVERR_BADFORMAT;
  // A driver that bends the format would play at the wrong pitch or as noise.
  if (fmt != want_fmt || ch != f.nChannels || !RateClose(f.nSamplesPerSec, speed))
    return WAVERR_BADFORMAT;
  *rate = static_cast<DWORD>(speed);
  *channels = static_cast<DWORD>(ch);
  *bytes = fmt == AFMT_U8 ? 1 : 2;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveOpen(void **handle, UINT device, const tWAVEFORMATEX *format, DWORD flags) {
  const bool capture = (flags & WAVE_OPEN_CAPTURE) != 0;
  const bool query = (flags & WAVE_FORMAT_QUERY) != 0 && handle == nullptr;
  if (g_devices.empty())
    return MMSYSERR_BADDEVICEID;
  if (!format)
    return MMSYSERR_INVALPARAM;
  const tWAVEFORMATEX &f = *format;

  CAudioDevice *d = nullptr;
  if (device == WAVE_MAPPER || device == WAVE_MAPPER_ALT) {
    for (CAudioDevice *r : g_devices) {
      if (!(capture ? r->m_canCapture : r->m_canPlay))
        continue;
      bool open;
      {
        std::lock_guard<std::mutex> lock(r->m_lock);
        open = r->m_fd != -1;
      }
      if ((r->m_duplex || !open) && MapperAccepts(*r, f)) {
        d = r;
        break;
      }
    }
    if (!d)
      return MMSYSERR_BADDEVICEID;
  } else {
    // Numbered like the GetDevCaps calls: over every record of the direction.
    d = SearchAudioDevice(device, capture);
    if (!d)
      return MMSYSERR_BADDEVICEID;
  }

  if ((f.nChannels == 2 && !d->m_stereo) || (f.nChannels == 1 && !d->m_mono))
    return WAVERR_BADFORMAT;
  if (f.wFormatTag == 0 && (d->m_formats & WAVE_FORMAT_1M08))
    return WAVERR_BADFORMAT;

  std::unique_lock<std::mutex> lock(d->m_lock);
  for (int attempt = 1;; ++attempt) {
    if (d->m_fd != -1) {
      // Already open: a duplex device is shared in the format it has.
      if (!d->m_duplex)
        return MMSYSERR_ALLOCATED;
      if (!SameFormat(*d, f))
        return WAVERR_BADFORMAT;
      if (query)
        return MMSYSERR_NOERROR;
      if (handle)
        *handle = d;
      d->m_openCount++;
      return MMSYSERR_NOERROR;
    }
    int fd = -1;
    bool single = !d->m_duplex;
    if (d->m_duplex) {
      fd = Os().open(d->m_path.c_str(), O_RDWR | O_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EBUSY) {
          if (attempt == kOpenAttempts)
            return MMSYSERR_NODRIVER;
          lock.unlock();
          Os().sleep_us(kDuplexRetryUs);
          lock.lock();
          continue;
        }
        single = true;
      }
    }
    if (single) {
      fd = Os().open(d->m_path.c_str(), (capture ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EBUSY) {
          if (attempt == kOpenAttempts)
            return MMSYSERR_NODRIVER;
          lock.unlock();
          Os().sleep_us(kSimplexRetryUs);
          lock.lock();
          continue;
        }
        return MMSYSERR_NODRIVER;
      }
    }

    int on = 1;
    if (Os().ioctl(fd, FIONBIO, &on) != 0) {
      fprintf(stdout, "... WARNING Failed to set non=blocking mode: %d\n", errno);
      fflush(stdout);
    }
    int frag = 0x7FFF0008;
    if (Os().ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &frag) != 0)
      Say("... WARNING Failed to set fragment size");
    if (d->m_duplex && Os().ioctl(fd, SNDCTL_DSP_SETDUPLEX, nullptr) != 0) {
      // Closed again, so the record never looks open without a format.
      Os().close(fd);
      return MMSYSERR_NODRIVER;
    }
    DWORD rate = 0, channels = 0, bytes = 0;
    MMRESULT r = SetFormat(fd, f, &rate, &channels, &bytes);
    if (r != MMSYSERR_NOERROR || query) {
      Os().close(fd);
      return r;
    }
    if (!single || !capture)
      EnsurePlayBuffer(fd, rate, channels, bytes);
    d->m_fd = fd;
    d->m_rate = rate;
    d->m_channels = channels;
    d->m_bytesPerSample = bytes;
    if (handle)
      *handle = d;
    d->m_openCount++;
    return MMSYSERR_NOERROR;
  }
}

// Playback reset under the device lock, shared by reset and close: every queued or
// held header is handed back and the written total starts again.
void ResetPlayLocked(CAudioDevice *d) {
  d->m_playStopped = 1;
  for (WAVEHDR *h = d->m_playQueue; h;) {
    WAVEHDR *next = h->lpNext;
    MarkDone(h);
    h = next;
  }
  d->m_playQueue = nullptr;
  if (d->m_playHeld) {
    MarkDone(d->m_playHeld);
    d->m_playHeld = nullptr;
  }
  d->m_bytesWritten = 0;
  d->m_playGeneration++;
  if (Os().ioctl(d->m_fd, SNDCTL_DSP_RESET, nullptr) != 0)
    Say("ERROR in waveOutReset: ioctl  SNDCTL_DSP_RESET failed:");
}

void ResetCapture(CAudioDevice *d) {
  {
    std::lock_guard<std::mutex> lock(d->m_lock);
    d->m_captureStopped = 1;
    if (Os().ioctl(d->m_fd, SNDCTL_DSP_RESET, nullptr) != 0)
      Say("ioctl SNDCTL_DSP_RESET failed:");
  }
  std::lock_guard<std::mutex> lock(d->m_captureLock);
  for (WAVEHDR *h = d->m_captureQueue; h;) {
    WAVEHDR *next = h->lpNext;
    h->dwBytesRecorded = 0; // handed back without data
    MarkDone(h);
    h = next;
  }
  d->m_captureQueue = nullptr;
}

// Lets one direction's thread run again: clears its stopped flag and wakes it.
MMRESULT Resume(CAudioDevice *d, int CAudioDevice::*stopped, AudioEvent &wake) {
  if (!d)
    return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> lock(d->m_lock);
    d->*stopped = 0;
  }
  wake.Set();
  return MMSYSERR_NOERROR;
}

MMRESULT SetLevel(CAudioDevice *d, DWORD level, bool capture) {
  const char *not_open = capture ? "waveInSetVolume: device not open" : "waveOutSetVolume: device not open";
  const char *no_control = capture ? "waveInSetVolume: device does not support volume control"
                                   : "waveOutSetVolume: device does not support volume control";
  if (!d) {
    if (!capture)
      Say(not_open);
    return MMSYSERR_INVALHANDLE;
  }
  std::lock_guard<std::mutex> lock(d->m_lock);
  if (d->m_fd == -1) {
    Say(not_open);
    return MMSYSERR_INVALHANDLE;
  }
  int value = static_cast<int>(level * 256 + (level & 0xFF));
  if (!capture) {
    if (Os().ioctl(d->m_fd, SOUND_MIXER_WRITE_PCM, &value) != 0) {
      Say(no_control);
      return MMSYSERR_NOTSUPPORTED;
    }
    return MMSYSERR_NOERROR;
  }
  if (Os().ioctl(d->m_fd, SOUND_MIXER_WRITE_RECLEV, &value) != 0 ||
      Os().ioctl(d->m_fd, SOUND_MIXER_WRITE_IGAIN, &value) != 0) {
    Say(no_control);
    return MMSYSERR_NOTSUPPORTED;
  }
  return MMSYSERR_NOERROR;
}

int GetLevel(CAudioDevice *d, bool capture) {
  if (!d) {
    if (!capture)
      Say("waveOutGetVolume: device not open");
    return -1;
  }
  std::lock_guard<std::mutex> lock(d->m_lock);
  if (d->m_fd == -1) {
    Say(capture ? "waveInGetVolume: device not open" : "waveOutGetVolume: device not open");
    return -1;
  }
  int value = 0;
  if (Os().ioctl(d->m_fd, capture ? SOUND_MIXER_READ_IGAIN : SOUND_MIXER_READ_PCM, &value) != 0) {
    Say(capture ? "waveInGetVolume: device does not support volume control"
                : "waveOutGetVolume: device does not support volume control");
    return -1;
  }
  return value & 0xFF;
}

// The capture thread's reading of one record has ended: give the descriptor back.
void LeaveCapture(CAudioDevice *d) {
  std::lock_guard<std::mutex> lock(d->m_lock);
  d->m_captureReading = false;
  LeaveDescriptorLocked(d);
}

// Serves one record for the capture thread; true when capture runs on it.
bool CaptureRecord(CAudioDevice *d, std::vector<BYTE> &buffer) {
  bool active = false;
  while (!Quitting()) {
    int fd;
    uint64_t perSecond;
    {
      std::lock_guard<std::mutex> lock(d->m_lock);
      if (d->m_captureStopped || !d->m_canCapture || d->m_fd == -1 || d->m_closeWaiting) {
        break;
      }
      fd = d->m_fd;
      perSecond = BytesPerSecond(*d);
      d->m_captureReading = true;
    }
    active = true;
    DWORD length = 0;
    bool queued;
    {
      std::lock_guard<std::mutex> lock(d->m_captureLock);
      queued = d->m_captureQueue != nullptr;
      if (queued)
        length = d->m_captureQueue->dwBufferLength;
    }
    if (!queued) {
      LeaveCapture(d);
      break; // nothing queued: the next pass comes within 10 ms
    }
    if (buffer.size() < length)
      buffer.resize(length);
    DWORD got = 0;
    bool complete = true;
    while (got < length) {
      ssize_t n = Os().read(fd, buffer.data() + got, length - got);
      if (n > 0) {
        got += static_cast<DWORD>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        SleepUs(WaitForBytesUs(perSecond, length - got));
        std::lock_guard<std::mutex> lock(d->m_lock);
        if (d->m_captureStopped || d->m_fd != fd || d->m_closeWaiting || Quitting()) {
          complete = false;
          break;
        }
        continue;
      }
      complete = false; // read error or end: the partial data is dropped
      break;
    }
    LeaveCapture(d);
    if (!complete)
      break;
    std::lock_guard<std::mutex> lock(d->m_captureLock);
    WAVEHDR *h = d->m_captureQueue;
    if (!h)
      continue; // the queue was emptied while reading: the data is dropped
    d->m_captureQueue = h->lpNext;
    if (h->dwBufferLength == length) {
      memcpy(h->lpData, buffer.data(), length);
      h->dwBytesRecorded = length;
    } else {
      h->dwBytesRecorded = 0; // the queue changed while reading: handed back empty
    }
    MarkDone(h);
  }
  return active;
}

} // namespace

void AudioEvent::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = true;
  m_cond.notify_one();
}

bool AudioEvent::Wait(int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (ms < 0)
    m_cond.wait(lock, [this] { return m_signalled; });
  else
    m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_signalled; });
  bool was = m_signalled;
  m_signalled = false;
  return was;
}

std::vector<CAudioDevice *> &AudioDeviceList() { return g_devices; }
AudioEvent &AudioPlayEvent() { return g_playEvent; }
AudioEvent &AudioCaptureEvent() { return g_captureEvent; }
void AudioRequestStop(bool stop) { g_stopPolling.store(stop ? 1 : 0); }

UINT waveOutGetNumDevs() {
  UINT n = 0;
  for (CAudioDevice *d : g_devices)
    n += d->m_canPlay ? 1 : 0;
  return n;
}

UINT waveInGetNumDevs() {
  UINT n = 0;
  for (CAudioDevice *d : g_devices)
    n += d->m_canCapture ? 1 : 0;
  return n;
}

CAudioDevice *SearchAudioDevice(UINT device, BOOL capture) {
  UINT n = 0;
  for (CAudioDevice *d : g_devices) {
    if (!(capture ? d->m_canCapture : d->m_canPlay))
      continue;
    if (n++ == device)
      return d;
  }
  return nullptr;
}

template <class Caps> static MMRESULT FillCaps(UINT_PTR device, Caps *caps, BOOL capture) {
  CAudioDevice *d = device > 0xFFFFFFFFu ? nullptr : SearchAudioDevice(static_cast<UINT>(device), capture);
  if (!d)
    return MMSYSERR_BADDEVICEID;
  if (!caps)
    return MMSYSERR_INVALPARAM;
  caps->wMid = 0;
  caps->wPid = 0;
  caps->vDriverVersion = 0;
  size_t n = std::min<size_t>(d->m_description.size(), sizeof caps->szPname - 1);
  memcpy(caps->szPname, d->m_description.data(), n);
  caps->szPname[n] = '\0';
  caps->dwFormats = d->m_formats;
  caps->wChannels = d->m_stereo ? 2 : 1;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetDevCaps(UINT_PTR device, waveoutcaps_tag *caps, UINT) { return FillCaps(device, caps, FALSE); }
MMRESULT waveInGetDevCaps(UINT_PTR device, waveincaps_tag *caps, UINT) { return FillCaps(device, caps, TRUE); }

MMRESULT waveOutOpen(HWAVEOUT *handle, UINT device, const tWAVEFORMATEX *format, DWORD_PTR, DWORD_PTR,
                     DWORD flags) {
  return WaveOpen(handle, device, format, flags & WAVE_FORMAT_QUERY);
}

MMRESULT waveInOpen(HWAVEIN *handle, UINT device, const tWAVEFORMATEX *format, DWORD_PTR, DWORD_PTR,
                    DWORD flags) {
  return WaveOpen(handle, device, format, (flags & WAVE_FORMAT_QUERY) | WAVE_OPEN_CAPTURE);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT, WAVEHDR *header, UINT) {
  if (!header)
    return MMSYSERR_INVALPARAM;
  header->dwFlags.store(WHDR_PREPARED);
  header->dwSpare = 0;
  return MMSYSERR_NOERROR;
}
MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR *header, UINT size) { return waveOutPrepareHeader(h, header, size); }

MMRESULT waveOutUnprepareHeader(HWAVEOUT, WAVEHDR *header, UINT) {
  if (!header)
    return MMSYSERR_INVALPARAM;
  header->dwFlags.fetch_and(~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}
MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR *header, UINT size) {
  return waveOutUnprepareHeader(h, header, size);
}

int playData(int fd, const void *data, DWORD length, DWORD max_wait_ms, DWORD *written) {
  const BYTE *p = static_cast<const BYTE *>(data);
  DWORD done = 0;
  uint64_t deadline = NowUs() + static_cast<uint64_t>(max_wait_ms) * 1000u;
  int ok = 1;
  while (done < length) {
    ssize_t n = Os().write(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // A stalled device must not hold the caller for ever.
      if (NowUs() >= deadline) {
        fprintf(stdout, "playData: device stalled, %u bytes dropped\n", static_cast<unsigned>(length - done));
        fflush(stdout);
        ok = 0;
        break;
      }
      SleepUs(10000);
      continue;
    }
    if (n < 0) {
      fprintf(stdout, "playData: write error: %d\n", errno);
      fflush(stdout);
    }
    ok = 0;
    break;
  }
  if (written)
    *written = done;
  return ok;
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR *header, UINT) {
  CAudioDevice *d = Record(handle);
  if (!d || !header)
    return MMSYSERR_INVALHANDLE;
  DWORD length = header->dwBufferLength;
  int fd;
  DWORD generation;
  DWORD max_wait_ms;
  {
    std::lock_guard<std::mutex> lock(d->m_lock);
    if (d->m_fd == -1) {
      MarkDone(header);
      return MMSYSERR_INVALHANDLE;
    }
    header->dwFlags.fetch_and(~WHDR_DONE);
    header->lpNext = nullptr;
    WAVEHDR **tail = &d->m_playQueue;
    while (*tail)
      tail = &(*tail)->lpNext;
    *tail = header;
    d->m_bytesWritten += length;
    header->reserved = d->m_bytesWritten;
    if (g_writeCapacity < length) {
      BYTE *grown = static_cast<BYTE *>(realloc(g_writeBuffer, length));
      if (!grown) {
        *tail = nullptr;
        d->m_bytesWritten -= length;
        MarkDone(header);
        return MMSYSERR_NOMEM;
      }
      g_writeBuffer = grown;
      g_writeCapacity = length;
    }
    if (length)
      memcpy(g_writeBuffer, header->lpData, length);
    fd = d->m_fd;
    d->m_writing++;
    generation = d->m_playGeneration;
    // About twice the buffer's duration, and never less than one 20 ms block.
    max_wait_ms = static_cast<DWORD>(std::max<uint64_t>(20, 2 * DurationUs(*d, length) / 1000));
  }
  DWORD written = 0;
  int ok = playData(fd, g_writeBuffer, length, max_wait_ms, &written);
  {
    std::lock_guard<std::mutex> lock(d->m_lock);
    d->m_writing--;
    LeaveDescriptorLocked(d);
  }
  if (!ok) {
    // The header is handed back and its unwritten bytes leave the total, so the
    // headers after it complete on time.
    std::lock_guard<std::mutex> lock(d->m_lock);
    if (d->m_playGeneration == generation) {
      WAVEHDR **link = &d->m_playQueue;
      while (*link && *link != header)
        link = &(*link)->lpNext;
      if (*link)
        *link = header->lpNext;
      d->m_bytesWritten -= length - written;
    }
    MarkDone(header);
    g_playEvent.Set();
    return MMSYSERR_ERROR;
  }
  g_playEvent.Set();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT handle) {
  CAudioDevice *d = Record(handle);
  if (!d)
    return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(d->m_lock);
  d->m_playStopped = 1;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutRestart(HWAVEOUT handle) { return Resume(Record(handle), &CAudioDevice::m_playStopped, g_playEvent); }

MMRESULT waveOutReset(HWAVEOUT handle) {
  CAudioDevice *d = Record(handle);
  if (!d)
    return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(d->m_lock);
  ResetPlayLocked(d);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT handle) {
  CAudioDevice *d = Record(handle);
  if (!d)
    return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(d->m_lock);
  ResetPlayLocked(d);
  if (d->m_openCount > 0)
    d->m_openCount--;
  if (d->m_playQueue)
    Say("WARNING: Closing WaveOut without resetting first");
  if (d->m_openCount == 0 && d->m_fd != -1)
    CloseDescriptor(d, lock);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT, mmtime_tag *, UINT) { return MMSYSERR_NOERROR; }
MMRESULT waveInGetPosition(HWAVEIN, mmtime_tag *, UINT) { return MMSYSERR_NOERROR; }

MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD level) { return SetLevel(Record(handle), level, false); }
int waveOutGetVolume(HWAVEOUT handle) { return GetLevel(Record(handle), false); }
MMRESULT waveInSetVolume(HWAVEIN handle, DWORD level) { return SetLevel(Record(handle), level, true); }
int waveInGetVolume(HWAVEIN handle) { return GetLevel(Record(handle), true); }

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR *header, UINT) {
  CAudioDevice *d = Record(handle);
  if (!d || !header)
    return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(d->m_captureLock);
  header->lpNext = nullptr;
  WAVEHDR **tail = &d->m_captureQueue;
  while (*tail)
    tail = &(*tail)->lpNext;
  *tail = header;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN handle) { return Resume(Record(handle), &CAudioDevice::m_captureStopped, g_captureEvent); }

MMRESULT waveInReset(HWAVEIN handle) {
  CAudioDevice *d = Record(handle);
  if (!d)
    return MMSYSERR_INVALHANDLE;
  ResetCapture(d);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN handle) {
  CAudioDevice *d = Record(handle);
  if (!d)
    return MMSYSERR_INVALHANDLE;
  ResetCapture(d);
  bool queued;
  {
    std::lock_guard<std::mutex> lock(d->m_captureLock);
    queued = d->m_captureQueue != nullptr;
  }
  std::unique_lock<std::mutex> lock(d->m_lock);
  if (d->m_openCount > 0)
    d->m_openCount--;
  if (queued)
    Say("WARNING: Closing WaveIn without resetting first");
  if (d->m_openCount == 0 && d->m_fd != -1)
    CloseDescriptor(d, lock);
  return MMSYSERR_NOERROR;
}

UINT mixerGetNumDevs() { return 0; }

void *AudioDataPoll(void *) {
  while (!Quitting()) {
    g_playEvent.Wait(-1);
    for (CAudioDevice *d : g_devices) {
      while (!Quitting()) {
        WAVEHDR *h;
        uint64_t duration_us, perSecond;
        count_info info;
        int r;
        {
          std::lock_guard<std::mutex> lock(d->m_lock);
          if (d->m_playStopped || d->m_fd == -1 || !d->m_playQueue)
            break;
          h = d->m_playQueue;
          d->m_playQueue = h->lpNext;
          d->m_playHeld = h;
          duration_us = DurationUs(*d, h->dwBufferLength);
          perSecond = BytesPerSecond(*d);
          memset(&info, 0, sizeof info);
          info.bytes = static_cast<int>(0xDEADBEEFu);
          r = Os().ioctl(d->m_fd, SNDCTL_DSP_GETOPTR, &info);
        }
        if (r != 0 || info.bytes == static_cast<int>(0xDEADBEEFu)) {
          // No position from the driver: the header is done after its duration.
          if (duration_us)
            SleepUs(duration_us);
          std::lock_guard<std::mutex> lock(d->m_lock);
          if (d->m_playHeld == h) { // else a reset or close has completed it
            d->m_playHeld = nullptr;
            MarkDone(h);
          }
          continue;
        }
        std::unique_lock<std::mutex> lock(d->m_lock);
        if (d->m_playHeld != h)
          continue; // reset or closed meanwhile: already completed, no longer ours
        d->m_playHeld = nullptr;
        const DWORD unplayed = h->reserved - static_cast<DWORD>(info.bytes);
        if (static_cast<int32_t>(unplayed) > 0) {
          h->lpNext = d->m_playQueue;
          d->m_playQueue = h;
          lock.unlock();
          SleepUs(WaitForBytesUs(perSecond, unplayed));
          continue;
        }
        MarkDone(h);
      }
    }
  }
  return nullptr;
}

void *AudioInputPoll(void *) {
  if (Quitting())
    return nullptr;
  std::vector<BYTE> buffer;
  bool active = false;
  while (!Quitting()) {
    // With no capture running there is nothing to poll: waveInStart and the
    // shutdown wake the thread.
    g_captureEvent.Wait(active ? 10 : -1);
    active = false;
    for (CAudioDevice *d : g_devices) {
      if (Quitting())
        break;
      if (CaptureRecord(d, buffer))
        active = true;
      else
        SleepUs(30);
    }
  }
  return nullptr;
}

// Win32 waveform-audio calls over OSS sound devices.
//
// The caller drives everything by polling WHDR_DONE in its headers: playback data
// is written to the device at once in waveOutWrite and the play thread marks each
// header done once the device has played it; capture headers queued with
// waveInAddBuffer are filled by the capture thread. No callback is ever made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "portability/win32types.h"

typedef UINT MMRESULT;
typedef void *HWAVEOUT;
typedef void *HWAVEIN;

#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALPARAM 11u
#define WAVERR_BADFORMAT 32u

#define WAVE_MAPPER 0xFFFFFFFFu
#define WAVE_MAPPER_ALT 0x7FFFFFFFu
// Open flags: bit 0 asks whether the format would open; bit 1 is set by waveInOpen.
#define WAVE_FORMAT_QUERY 0x1u
#define WAVE_OPEN_CAPTURE 0x2u

#define WAVE_FORMAT_PCM 1

#define WHDR_DONE 0x1u
#define WHDR_PREPARED 0x2u

// Bits of the formats mask.
#define WAVE_FORMAT_1M08 0x1u
#define WAVE_FORMAT_1S08 0x2u
#define WAVE_FORMAT_1M16 0x4u
#define WAVE_FORMAT_1S16 0x8u
#define WAVE_FORMAT_2M08 0x10u
#define WAVE_FORMAT_2S08 0x20u
#define WAVE_FORMAT_2M16 0x40u
#define WAVE_FORMAT_2S16 0x80u
#define WAVE_FORMAT_4M08 0x100u
#define WAVE_FORMAT_4S08 0x200u
#define WAVE_FORMAT_4M16 0x400u
#define WAVE_FORMAT_4S16 0x800u

// A header shared with the caller. dwFlags is written by the poll threads while
// the caller polls it, so it is atomic: WHDR_DONE is stored after the data.
struct wavehdr_tag {
  LPSTR lpData;                 // the samples
  DWORD dwBufferLength;         // bytes
  DWORD dwBytesRecorded;        // 0 for a capture header completed without data
  DWORD_PTR dwUser;             // the caller's
  std::atomic<DWORD> dwFlags;   // WHDR_DONE, WHDR_PREPARED
  DWORD dwLoops;                // not used
  wavehdr_tag *lpNext;          // queue link of this layer
  DWORD reserved;               // play header: bytes-written total at its end
  DWORD dwSpare;                // set to 0 by the prepare calls
};
typedef wavehdr_tag WAVEHDR;
typedef wavehdr_tag *LPWAVEHDR;
static_assert(sizeof(std::atomic<DWORD>) == sizeof(DWORD) && std::atomic<DWORD>::is_always_lock_free,
              "header flags stay one 32-bit word");

struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
typedef tWAVEFORMATEX WAVEFORMATEX;

struct waveoutcaps_tag {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  CHAR szPname[32];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
  DWORD dwSupport;
};
typedef waveoutcaps_tag WAVEOUTCAPS;

struct waveincaps_tag {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  CHAR szPname[32];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
};
typedef waveincaps_tag WAVEINCAPS;

struct mmtime_tag {
  UINT wType;
  DWORD u[2];
};
typedef mmtime_tag MMTIME;

// Set when the main window is destroyed; both poll threads end when they see it.
extern std::atomic<int> bUnixQuitting;

// An automatic-reset event for the poll threads (signalled state is kept until one
// waiter takes it).
class AudioEvent {
public:
  void Set();
  // Waits up to `ms` milliseconds (forever when ms < 0); true when it was signalled.
  bool Wait(int ms);

private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_signalled = false;
};

// One OSS device of the device list; the HWAVEOUT and HWAVEIN handles point at it.
struct CAudioDevice {
  std::string m_path;
  std::string m_description;
  BOOL m_duplex = 0;
  BOOL m_stereo = 0;
  BOOL m_mono = 0;
  BOOL m_canCapture = 0;
  BOOL m_canPlay = 0;
  DWORD m_formats = 0;
  BOOL m_8bit = 0;
  BOOL m_16bit = 0;
  int m_fd = -1;
  WAVEHDR *m_playQueue = nullptr;
  int m_playStopped = 0;
  int m_captureStopped = 1;
  WAVEHDR *m_captureQueue = nullptr; // guarded by m_captureLock
  DWORD m_rate = 0;
  DWORD m_channels = 0;
  DWORD m_bytesPerSample = 0;
  int m_openCount = 0;
  std::mutex m_lock;        // device lock: every field except the capture queue
  std::mutex m_captureLock; // the capture queue
  DWORD m_bytesWritten = 0;
  // Rows of the rate table (bit i = row i) the device answered within 15 Hz.
  DWORD m_rows = 0;
  // Raised by every playback reset and close (a failed write then leaves the total alone).
  DWORD m_playGeneration = 0;
  // The header the play thread has taken off the queue while it asks the device's
  // position; a reset completes it, and the thread no longer touches it.
  WAVEHDR *m_playHeld = nullptr;
  // The capture thread reads and waveOutWrite writes the descriptor without the
  // lock; while either does, a close waits (and past a deadline leaves the close
  // to whichever of them leaves last), so the number is never reused under them.
  bool m_captureReading = false;
  int m_writing = 0;
  bool m_closeWaiting = false;
  std::vector<int> m_deferredClose;
  std::condition_variable m_descriptorFree;
};

// The device list, filled once at start-up (see sounddev.h).
std::vector<CAudioDevice *> &AudioDeviceList();

UINT waveOutGetNumDevs();
UINT waveInGetNumDevs();
CAudioDevice *SearchAudioDevice(UINT device, BOOL capture);
MMRESULT waveOutGetDevCaps(UINT_PTR device, waveoutcaps_tag *caps, UINT size);
MMRESULT waveInGetDevCaps(UINT_PTR device, waveincaps_tag *caps, UINT size);
MMRESULT waveOutOpen(HWAVEOUT *handle, UINT device, const tWAVEFORMATEX *format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveInOpen(HWAVEIN *handle, UINT device, const tWAVEFORMATEX *format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR *header, UINT size);
MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR *header, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR *header, UINT size);
MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR *header, UINT size);
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR *header, UINT size);
MMRESULT waveOutPause(HWAVEOUT handle);
MMRESULT waveOutRestart(HWAVEOUT handle);
MMRESULT waveOutReset(HWAVEOUT handle);
MMRESULT waveOutClose(HWAVEOUT handle);
MMRESULT waveOutGetPosition(HWAVEOUT handle, mmtime_tag *time, UINT size);
MMRESULT waveInGetPosition(HWAVEIN handle, mmtime_tag *time, UINT size);
// Levels are 0-100; the results are MMSYSERR codes (0 on success).
MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD level);
int waveOutGetVolume(HWAVEOUT handle);
MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR *header, UINT size);
MMRESULT waveInStart(HWAVEIN handle);
MMRESULT waveInReset(HWAVEIN handle);
MMRESULT waveInClose(HWAVEIN handle);
MMRESULT waveInSetVolume(HWAVEIN handle, DWORD level);
int waveInGetVolume(HWAVEIN handle);
UINT mixerGetNumDevs();

// Writes all `length` bytes to a non-blocking descriptor, waiting while the device
// is full for at most `max_wait_ms`. 1 when everything was written, else 0;
// `*written` (if given) gets the bytes the device took.
int playData(int fd, const void *data, DWORD length, DWORD max_wait_ms, DWORD *written);

// The two poll threads (started by InitUnixAudio) and their events.
void *AudioDataPoll(void *);
void *AudioInputPoll(void *);
AudioEvent &AudioPlayEvent();
AudioEvent &AudioCaptureEvent();
// Asks both poll threads to leave (used by ShutdownUnixAudio), or clears the request.
void AudioRequestStop(bool stop);

// Sound device discovery at start-up, and the start and stop of the audio poll threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "portability/win32types.h"

// One row of the rate table the probe tries on every device.
struct AudioRateRow {
  DWORD rate;
  WORD channels;
  WORD bits;
  DWORD formatBit; // bit of the formats mask, 0 for none
};
extern const AudioRateRow kAudioRateTable[16];

// (device path, description) pairs read from /dev/sndstat.
typedef std::vector<std::pair<std::string, std::string>> SysDeviceList;
extern SysDeviceList m_cSysDevices;

// Finds the devices, fills the device list and starts the poll threads. Called once;
// when QOR_FAKE_OSS is set the emulated device is installed first.
void InitUnixAudio();
// Stops the poll threads and frees the device list (registered to run at exit).
void ShutdownUnixAudio();
// The description of `path` from /dev/sndstat, or the path itself.
std::string GetSummary(const std::string &path);
// SIGALRM handler around a probing open: the open returns EINTR and counts as failed.
void UnixAudioTimeout(int sig);

// Parses the text of /dev/sndstat into pairs; `exists` tells whether a path exists.
void ParseSndstat(const std::string &text, bool (*exists)(const char *path), SysDeviceList *out);

// Tests only: stops the threads, forgets every device and allows InitUnixAudio again.
void UnixAudioResetForTest();

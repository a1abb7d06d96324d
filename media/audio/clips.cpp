// Announcement clips (before, during and after calls, and the ring clip) and
// the audio tests of the tuning wizard.

#include "interfaces/qorservices.h"
#include "settings/qorsettings.h"
#include "foundation/vsfile.h"
#include "foundation/vsnumeric.h"
#include "foundation/vssystem.h"
#include "media/audio/qoraudiomanager.h"

#include <cstring>
#include <memory>
#include <new>

namespace {
constexpr uint32_t kBlock = CQorAudioManager::kBlock;
// Position value marking a clip as fully played, on the local or the sent side.
constexpr uint32_t kEnded = 0xFFFFFFFFu;
// Clip files are raw samples; anything larger is not a short announcement.
constexpr DWORD kMaxClipBytes = 64u << 20;
}  // namespace

// Reads raw 16-bit little-endian samples, rounded down to whole 320-byte blocks: 1000 bytes give
// 480 samples and drop the last 40. A failed read leaves it unloaded.
void CQorAudioManager::STVoxSoundClip::Load() {
  if (IsLoaded())
    return;
  unsigned char *data = nullptr;
  DWORD size = 0;
  if (!VsLoadFileToMemory(path.c_str(), data, &size, kMaxClipBytes) || !data) {
    delete[] data;
    return;
  }
  length = size / 320 * kBlock;
  if (length) {
    samples.resize(length);
    for (uint32_t i = 0; i < length; ++i)
      samples[i] = short(uint16_t(data[2 * i]) | uint16_t(data[2 * i + 1]) << 8);
  }
  delete[] data;
}

void CQorAudioManager::STVoxSoundClip::Unload() {
  std::vector<short>().swap(samples);
  length = 0;
}

// Unloads only the samples, and not while the ring clip, the end clip or any line uses the clip;
// it stays in m_tClips.
void CQorAudioManager::ReleaseClipIfUnused(STVoxSoundClip *clip) {
  if (!clip || clip == m_pRingClip || clip == m_pEndClip)
    return;
  for (auto &line : m_tLines)
    if (line->clip == clip)
      return;
  clip->Unload();
}

// *position counts blocks and wraps to 0 after the last, which returns true: a 480-sample clip
// returns true on block 2. A position past the end restarts at 0; an unloaded clip gives silence
// and never ends.
bool CQorAudioManager::STVoxSoundClip::GenerateBlock(uint32_t *position, short *block) const {
  if (!block)
    return false;
  if (!IsLoaded()) {
    std::memset(block, 0, kBlock * sizeof(short));
    return false;
  }
  if (*position >= length / kBlock)
    *position = 0;
  std::memcpy(block, &samples[size_t(*position) * kBlock], kBlock * sizeof(short));
  if (++*position >= length / kBlock) {
    *position = 0;
    return true;
  }
  return false;
}

// Stage 0 is before, 1 during and 2 after a call. Before and after, an ad plays one time in
// divisor, 0 taken as 1.
CQorAudioManager::STVoxSoundClip *CQorAudioManager::PickAudioAdToPlay(int stage) {
  if (stage == 0 || stage == 2) {
    uint32_t divisor = stage == 0 ? m_nBeginAdDivisor : m_nEndAdDivisor;
    if (divisor == 0)
      divisor = 1;
    if (VsRandom(0xFFFFFFFFu, 0) % divisor != 0)
      return nullptr;
  }
  // Skips type 2 and clips with no plays left; each other clip gets weight + 1 chances: weights 0
  // and 2 total 4, pick 0 chooses the first, 1 to 3 the second. A failed load gives no ad.
  uint64_t total = 0;
  for (auto &clip : m_tClips)
    if (clip->type != 2 && clip->plays[stage] != 0)
      total += uint64_t(clip->weight) + 1;
  if (total == 0)
    return nullptr;
  uint64_t pick = VsRandom(0xFFFFFFFFu, 0) % total;
  for (auto &clip : m_tClips) {
    if (clip->type == 2 || clip->plays[stage] == 0)
      continue;
    uint64_t share = uint64_t(clip->weight) + 1;
    if (pick < share) {
      clip->Load();
      return clip->IsLoaded() ? clip.get() : nullptr;
    }
    pick -= share;
  }
  return nullptr;
}

// The old clip is released only if another was picked, so the ring clip in use stays loaded.
void CQorAudioManager::SetRingTone() {
  STVoxSoundClip *before = m_pRingClip;
  PickRingTone();
  if (m_pRingClip != before)
    ReleaseClipIfUnused(before);
}

// An empty, unparsable or unknown GUID setting, or a clip that fails to load, leaves no ring clip.
// Re-picking the same clip keeps its positions, so its ring carries on.
void CQorAudioManager::PickRingTone() {
  STVoxSoundClip *before = m_pRingClip;
  uint32_t mainPos = m_nRingClipMainPosition, ringPos = m_tRing.m_nRingClipPosition;
  m_pRingClip = nullptr;
  m_nRingClipMainPosition = m_tRing.m_nRingClipPosition = 0;
  CVsString text = QorGetIniString("pellam:RingTone", "");
  if (!text.GetLength())
    return;
  _GUID id{};
  if (!CVsNumeric(text).GetGUID(id))
    return;
  for (auto &clip : m_tClips) {
    if (clip->file != id)
      continue;
    clip->Load();
    if (clip->IsLoaded()) {
      m_pRingClip = clip.get();
      if (m_pRingClip == before) {
        m_nRingClipMainPosition = mainPos;
        m_tRing.m_nRingClipPosition = ringPos;
      }
    }
    break;
  }
}

// Each report uses up one play of that stage; at zero PickAudioAdToPlay skips the clip for it.
void CQorAudioManager::ReportPlayed(int stage, STVoxSoundClip *clip) {
  if (!m_pPellam || !clip)
    return;
  m_pPellam->NotifyReportPlayed(clip->file, stage == 0, stage == 1, stage == 2);
  if (clip->plays[stage])
    --clip->plays[stage];
}

// Called each block by both the capture and the playback path; fires only while both positions are
// still 0.
void CQorAudioManager::ShowTextAdAssociatedWithVoiceAd(TLineInfo *info) {
  if (m_pPellam && info->clip && info->localClipPosition == 0 && info->sentClipPosition == 0)
    m_pPellam->NotifyDisplayTextAd(info->clip->file);
}

// Acts once the clip has both played locally and been sent: a line in eDialingRTPReady reports a
// before-call ad, also to SIP, others a during-call ad. The pointer is cleared first, or the
// line's own use would keep it loaded.
void CQorAudioManager::ReportBeingOrDuringPlayedIfPlayed(TLineInfo *info) {
  if (!info->clip || info->localClipPosition != kEnded || info->sentClipPosition != kEnded)
    return;
  int stage = 1;
  if (info->state == IQorSIPProtocol::eDialingRTPReady) {
    if (m_pSIP)
      m_pSIP->NotifyAudioAdBeginPlayed(info->line);
    stage = 0;
  }
  STVoxSoundClip *played = info->clip;
  ReportPlayed(stage, played);
  info->clip = nullptr;
  info->localClipPosition = info->sentClipPosition = 0;
  ReleaseClipIfUnused(played);
}

// Runs only with both settings nonzero and more than 1000 ticks after the last check, the settings
// times 1000 compared with tick differences. A line waits its first delay from connect time, later
// the interval from its last ad: first delay 60, connected at tick 10000, qualifies at 70001.
void CQorAudioManager::CheckDuringCallAd(uint64_t now) {
  if (!m_nAdInterval || !m_nFirstAdDelay)
    return;
  if (now - m_nLastAdCheck <= 1000)
    return;
  TLineInfo *focus = FocusRecord();
  if ((m_nLastDuringAd == 0 || now - m_nLastDuringAd > uint64_t(m_nAdInterval) * 1000) && focus) {
    uint64_t reference = focus->lastDuringAd ? focus->lastDuringAd : focus->connectTime;
    uint64_t wait = focus->lastDuringAd ? m_nAdInterval : m_nFirstAdDelay;
    if (reference && now - reference > wait * 1000) {
      focus->lastDuringAd = m_nLastDuringAd = now;
      if (!focus->clip) {
        focus->clip = PickAudioAdToPlay(1);
        focus->localClipPosition = focus->sentClipPosition = 0;
      }
    }
  }
  m_nLastAdCheck = now;
}

// Pointers into m_tClips are cleared before the clips they point to are destroyed.
void CQorAudioManager::DestroyClips() {
  m_pRingClip = nullptr;
  m_pEndClip = nullptr;
  for (auto &line : m_tLines)
    line->clip = nullptr;
  m_tClips.clear();
}

HRESULT CQorAudioManager::NotifyVoxSettings(uint32_t beginDivisor, uint32_t endDivisor, uint32_t firstDelay,
                                            uint32_t interval) {
  m_nBeginAdDivisor = beginDivisor;
  m_nEndAdDivisor = endDivisor;
  m_nFirstAdDelay = firstDelay;
  m_nAdInterval = interval;
  return S_OK;
}

// Updates the clip with this GUID, the last such if several, or appends one. A changed path leaves
// loaded samples in place, as Load returns at once when loaded.
HRESULT CQorAudioManager::NotifyAudioVoxAvailable(_GUID file, uint32_t type, uint32_t weight, uint32_t before,
                                                  uint32_t during, uint32_t after, const char *path) {
  if (m_bShuttingDown)
    return S_OK;
  STVoxSoundClip *clip = nullptr;
  for (auto &c : m_tClips)
    if (c->file == file)
      clip = c.get();
  if (!clip) {
    std::unique_ptr<STVoxSoundClip> fresh(new (std::nothrow) STVoxSoundClip());
    if (!fresh)
      return S_OK;
    fresh->file = file;
    clip = fresh.get();
    m_tClips.push_back(std::move(fresh));
  }
  clip->type = type;
  clip->weight = weight;
  clip->plays[0] = before;
  clip->plays[1] = during;
  clip->plays[2] = after;
  clip->path = path ? path : "";
  return S_OK;
}

// ---- built-in sounds and audio tests -------------------------------------------

bool CQorAudioManager::LoadSound(uint32_t id, std::vector<unsigned char> *out) {
  QorRegisterAudioResources();
  DWORD length = 0;
  std::unique_ptr<unsigned char[]> data(QorLoadByteArrayResource(WORD(id), &length));
  // Cleared first, so a failed load leaves it empty and callers testing empty() load again later.
  out->clear();
  if (!data || length < 44)
    return false;
  out->assign(data.get(), data.get() + length);
  return true;
}

void CQorAudioManager::GenerateSampleLoopBlock(const std::vector<unsigned char> &sound, short *block,
                                               CAudioDevice *device) {
  // A loop is blocks + 75 steps: steps 1 to blocks-1 play that 320-byte block after the 44-byte
  // header, all others white noise, so 10 blocks give 9 of sound and 76 of noise.
  uint32_t blocks = sound.size() >= 44 ? uint32_t((sound.size() - 44) / 320) : 0;
  if (blocks == 0) {
    if (&sound == &m_tVolumeSample)
      GenerateBusyTone(block, device);
    else
      GenerateWhiteNoise(block);
    return;
  }
  uint32_t &c = device->m_nCadence;
  if (c >= blocks + 75)
    c = 0;
  if (c != 0 && c + 1 <= blocks) {
    const unsigned char *p = &sound[44 + size_t(c) * 320];
    for (uint32_t i = 0; i < kBlock; ++i)
      block[i] = short(uint16_t(p[2 * i]) | uint16_t(p[2 * i + 1]) << 8);
  } else {
    GenerateWhiteNoise(block);
  }
  if (++c >= blocks + 75)
    c = 0;
}

HRESULT CQorAudioManager::RequestAudioTest(IQorSIPProtocol::EAudioTest test) {
  if (m_bShuttingDown)
    return S_OK;
  // Apart from during shutdown, every request, stop included, ends a calibration in progress.
  m_nCalibrateSettle = m_nCalibrateMeasure = m_nCalibratePeak = 0;
  switch (test) {
    case IQorSIPProtocol::eAudioTestVolumeSample:
      LoadSound(391, &m_tVolumeSample);
      break;
    case IQorSIPProtocol::eAudioTestCalibrateSilence:
      m_nCalibrateSettle = 60;
      m_nCalibrateMeasure = 250;
      break;
    case IQorSIPProtocol::eAudioTestRingClip:
      // Starts only when no other test runs, always from the clip's start; with no ring clip it
      // becomes a stop.
      if (m_nAudioTest != 0 && m_nAudioTest != IQorSIPProtocol::eAudioTestRingClip)
        return S_OK;
      SetRingTone();
      m_nRingClipMainPosition = m_tRing.m_nRingClipPosition = 0;
      if (!m_pRingClip)
        test = IQorSIPProtocol::eAudioTestStop;
      break;
    default:
      break;
  }
  if (test == IQorSIPProtocol::eAudioTestStop) {
    m_bAudioTestRunning = false;
    m_nAudioTest = 0;
    m_bMicTestRecording = false;
    CheckStopMainDevice(VsGetClockTick());
    return S_OK;
  }
  if (test < 1 || test > 6)
    return S_OK;
  m_bAudioTestRunning = true;
  m_nAudioTest = test;
  m_bMicTestRecording = false;
  StartMainDevice();
  if (m_pSIP)
    m_pSIP->NotifyAudioState(IQorSIPProtocol::ESIPAudioState(m_nLastAudioState));
  // The switch time of 0 makes this tick toggle at once, so the test starts recording.
  if (test == IQorSIPProtocol::eAudioTestMicrophone) {
    m_nLastMicTestSwitch = 0;
    m_bMicTestRecording = false;
    TickAudioTest(VsGetClockTick());
  }
  return S_OK;
}

// Alternates recording and playback every 5000 ticks; a new recording discards the last.
void CQorAudioManager::TickAudioTest(uint64_t now) {
  if (!m_bAudioTestRunning || m_nAudioTest != IQorSIPProtocol::eAudioTestMicrophone)
    return;
  if (m_nLastMicTestSwitch != 0 && now - m_nLastMicTestSwitch < 5000)
    return;
  m_bMicTestRecording = !m_bMicTestRecording;
  if (m_bMicTestRecording) {
    for (short *b : m_tRecordedTest)
      delete[] b;
    m_tRecordedTest.clear();
  }
  m_nLastMicTestSwitch = now;
  if (m_pUI)
    m_pUI->NotifyMicrophoneTestState(m_bMicTestRecording);
}

bool CQorAudioManager::GetNextAudioTestPlaybackBlock(bool fillAllowed, short **out, CAudioDevice *device) {
  *out = nullptr;
  if (m_nAudioTest == 0) {
    m_bAudioTestRunning = false;
    return false;
  }
  if (!fillAllowed)
    return false;
  short *block = NewBlock();
  if (!block)
    return false;
  *out = block;
  switch (m_nAudioTest) {
    case IQorSIPProtocol::eAudioTestVolumeSample:
      GenerateSampleLoopBlock(m_tVolumeSample, block, device);
      break;
    case IQorSIPProtocol::eAudioTestMicrophone:
      // Hands the recorded blocks themselves to the caller; white noise while recording or after
      // they run out.
      if (!m_bMicTestRecording && !m_tRecordedTest.empty()) {
        delete[] block;
        *out = m_tRecordedTest.front();
        m_tRecordedTest.pop_front();
      } else {
        GenerateWhiteNoise(block);
      }
      break;
    case IQorSIPProtocol::eAudioTestRingClip:
      if (m_pRingClip) {
        // The clip's end requests a stop through the proxy interface; its last block still plays.
        if (m_pRingClip->GenerateBlock(&m_nRingClipMainPosition, block))
          m_tDeclaredIQorAudioManager.GetProxyInterface()->RequestAudioTest(IQorSIPProtocol::eAudioTestStop);
      } else {
        GenerateWhiteNoise(block);
      }
      break;
    default:
      GenerateWhiteNoise(block);
      break;
  }
  return true;
}

HRESULT CQorAudioManager::NotifySelvaneAudioMode(uint32_t line, IQorAudioManager::ESelvaneAudioMode mode) {
  TLineInfo *info = m_bShuttingDown ? nullptr : FindLine(line);
  if (!info)
    return S_OK;
  info->selvaneMode = int32_t(mode);
  // Mode 1 loads the engaged sound, any other mode the disengaged one, each only while empty.
  if (int32_t(mode) == 1) {
    if (m_tEngaged.empty())
      LoadSound(393, &m_tEngaged);
  } else if (m_tDisengaged.empty()) {
    LoadSound(394, &m_tDisengaged);
  }
  return S_OK;
}

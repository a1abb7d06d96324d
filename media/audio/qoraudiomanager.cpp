// The audio manager component: lifetime, settings, the tick, line records,
// levels and the small requests.

#include "media/audio/qoraudiomanager.h"

#include "settings/qorsettings.h"
#include "foundation/vsnumeric.h"
#include "foundation/vssystem.h"
#include "media/codecmodule/vscodec.h"

#include <algorithm>

namespace {

// Drops the one reference held through the pointer and nulls it, so the destructor's later call on
// a member already released in Done does nothing.
template <class T>
void ReleaseInto(T *&p) {
  if (p) {
    p->Unreference();
    p = nullptr;
  }
}

// Looks the peer up by its registration name and takes a reference of its own, which the caller
// gives back through ReleaseInto; it yields null when nothing is registered under that name, and
// every later use checks for that.
template <class T>
T *FetchPeer(const char *name) {
  T *peer = static_cast<T *>(VsGetCVsProxyRegistrar()->GetProxy(name));
  if (peer)
    peer->Reference();
  return peer;
}

}  // namespace

CQorAudioManager::CQorAudioManager()
    : VS_DECLARED(CQorAudioManager, IVsReference),
      VS_DECLARED(CQorAudioManager, IVsLifeTime),
      VS_DECLARED(CQorAudioManager, IVsTimerSink),
      VS_DECLARED(CQorAudioManager, IQorAudioManager),
      m_tMain(this),
      m_tRing(this),
      m_pfnVoxFactory(VsVoxFactory) {
  ActualGenerateSounds();
  // The main device pairs the speaker and microphone device settings, each with its temporary
  // override; the ring device is given its ring setting in both slots and true as the last
  // argument.
  m_tMain.SetAudioSettings("settings:SpeakerAudioDeviceID", "settings:SpeakerTemporyAudioDeviceIDOverride",
                           "settings:MicrophoneAudioDeviceID", "settings:MicrophoneTemporyAudioDeviceIDOverride",
                           false);
  m_tRing.SetAudioSettings("settings:RingAudioDeviceID", "settings:RingTemporaryAudioDeviceIDOverride",
                           "settings:RingAudioDeviceID", "settings:RingTemporaryAudioDeviceIDOverride", true);
}

CQorAudioManager::~CQorAudioManager() {
  // Set by a start without the lifetime phases that would cancel it: the
  // service must not tell a sink that is gone.
  if (m_nSlowTimer)
    VsGetCVsTimer()->CancelTimeout(m_nSlowTimer);
  m_nSlowTimer = 0;
  // Runs after the timer is cancelled; after Done has already emptied the line and test lists, the
  // two loops have nothing left to free.
  DestroyLinesAndSounds();
  ReleaseInto(m_pSIP);
  ReleaseInto(m_pCodec);
  ReleaseInto(m_pUI);
  ReleaseInto(m_pPellam);
}

// Frees each line's buffers and detectors before the list is cleared. The recorded test buffers
// were made with new[], hence delete[].
void CQorAudioManager::DestroyLinesAndSounds() {
  for (auto &line : m_tLines)
    DestroyLine(line.get());
  m_tLines.clear();
  for (short *b : m_tRecordedTest)
    delete[] b;
  m_tRecordedTest.clear();
  DestroyClips();
}

IVsVox *CQorAudioManager::NewVox(uint32_t level) {
  // The hangover is turned from milliseconds into samples at 8000 Hz, 8 per millisecond: the
  // default 500 ms gives 4000 samples. With no factory set, callers get null and must keep
  // whatever detector they had.
  return m_pfnVoxFactory ? m_pfnVoxFactory(int32_t(m_nHangOverMs * 8), int32_t(level), 8000) : nullptr;
}

// Phase 1 fetches the peers and phase 2 reads the settings; the base class sees every phase.
HRESULT CQorAudioManager::Init(ELifeTimePhases phase) {
  if (phase == 1) {
    m_pSIP = FetchPeer<IQorSIPProtocol>(kVsRegistrationNameIQorSIPProtocol);
    m_pCodec = FetchPeer<IQorCodecManager>(kVsRegistrationNameIQorCodecManager);
    m_pUI = FetchPeer<IQorSIPUI>(kVsRegistrationNameIQorSIPUI);
    m_pPellam = FetchPeer<IQorPellam>(kVsRegistrationNameIQorPellam);
  } else if (phase == 2) {
    // The once-a-second tick starts with the first wish for audio.
    LoadSettings();
  }
  return CVsLifeTime::Init(phase);
}

HRESULT CQorAudioManager::Done(ELifeTimePhases phase) {
  // Runs once, in phase 5 only. The panic level is saved before the devices stop, and the timers
  // are cancelled so no tick arrives during teardown. From the moment m_bShuttingDown is set, the
  // tick, Start, Stop, Focus and the guarded requests return at once.
  if (phase == 5 && !m_bShuttingDown) {
    SaveSettings();
    CVsTimer *timer = VsGetCVsTimer();
    if (m_nSlowTimer)
      timer->CancelTimeout(m_nSlowTimer);
    m_nSlowTimer = 0;
    if (m_nFastTimer)
      timer->CancelTimeout(m_nFastTimer);
    m_nFastTimer = 0;
    if (m_pFastThread)
      timer->StopTimer(m_pFastThread);
    m_pFastThread = nullptr;
    m_bShuttingDown = true;
    m_tMain.StopAudio();
    m_tRing.StopAudio();
    ReleaseInto(m_pSIP);
    ReleaseInto(m_pCodec);
    ReleaseInto(m_pUI);
    ReleaseInto(m_pPellam);
    DestroyLinesAndSounds();
  }
  return CVsLifeTime::Done(phase);
}

void CQorAudioManager::LoadSettings() {
  m_bPushToTalk = QorGetIniBool("settings:PushToTalk", false);
  m_bSilenceSpeakerWhileTalking = QorGetIniBool("settings:PushToTalkSilenceSpeaker", false);
  // With push-to-talk off, any held press and pending release on both devices is cleared, so no
  // earlier press keeps acting.
  if (!m_bPushToTalk) {
    m_bTalkPushed = false;
    m_tMain.m_nPushToTalkRelease = 0;
    m_tRing.m_nPushToTalkRelease = 0;
    m_bSilenceSpeakerWhileTalking = false;
  }
  m_bUseConcealment = QorGetIniBool("settings:UseConcealment", false);
  m_nHangOverMs = QorGetIniDWORD("settings:ThresholdSilenceUntilStopTransmitting", 500);
  m_nMeterInterval = QorGetIniDWORD("settings:UpdateAudioMetersInMilliseconds", 500);
  m_bTransmitSilence = QorGetIniBool("settings:TransmitSilence", false);
  m_nPanicShorten = QorGetIniDWORD("settings:PlayPanicShortenWhenAudioOkayFor", 20000);
  m_nIncreasePanicBelow = QorGetIniDWORD("settings:PlayIncreasePanicWhenSamplesBelow", 30);
  m_nPlayPanicInitial = QorGetIniDWORD("settings:PlayPanicFillWhenBufferSamplesBelow", 180);
  // Values above 1000 are taken as out of range: the stored value is deleted and read again, which
  // gives the default 180 once the key is gone.
  if (m_nPlayPanicInitial > 1000) {
    QorDeleteIni("settings:PlayPanicFillWhenBufferSamplesBelow");
    m_nPlayPanicInitial = QorGetIniDWORD("settings:PlayPanicFillWhenBufferSamplesBelow", 180);
  }
  // Both devices start from the initial panic level; SaveSettings writes the main device's current
  // level back to this same key, so its value carries over to the next load.
  m_tMain.m_nPanicLevel = m_nPlayPanicInitial;
  m_tRing.m_nPanicLevel = m_nPlayPanicInitial;
  m_nConferencePanicFill = QorGetIniDWORD("settings:PlayPanicFillConferenceWhenBufferSamplesBelow", 180);
  m_nIdealFill = QorGetIniDWORD("settings:PlayIdealBufferSamplesFill", 210);
  m_nStopDelay = QorGetIniDWORD("settings:DelayStopAudioInMilliseconds", 0);
  // One scale for the level: the detector's average magnitude per sample,
  // which is also what the silence calibration measures and reports.
  m_nSilenceLevel = QorGetIniDWORD("settings:SilenceDetectionLevel", 75);
  m_nSpeakerSilenceLevel = QorGetIniDWORD("settings:SpeakerSilenceDetectionLevel", 75);
  m_nDTMFLength = QorGetIniDWORD("settings:DTMFToneLengthInSamples", 800);
  m_bPlayIncomingRing = QorGetIniBool("settings:PlayIncomingRingTone", true);
  m_bPlayOutgoingRing = QorGetIniBool("settings:PlayOutgoingRingTone", true);
  // The new detector is built before the old one goes, so a failed build
  // keeps the device working with its previous detector.
  if (IVsVox *vox = NewVox(m_nSilenceLevel)) {
    vox->ForceLastWasVoice(true, 960);
    ReleaseInto(m_tMain.m_pCaptureVox);
    m_tMain.m_pCaptureVox = vox;
  }
  // Each device reads its own device settings only after the shared values above are in place.
  m_tMain.LoadAudioSettings();
  m_tRing.LoadAudioSettings();
}

void CQorAudioManager::SaveSettings() {
  QorSetIniDWORD("settings:PlayPanicFillWhenBufferSamplesBelow", m_tMain.m_nPanicLevel, false);
}

HRESULT CQorAudioManager::NotifyReloadSettings() {
  if (!m_bShuttingDown)
    LoadSettings();
  return S_OK;
}

// ---- tick ------------------------------------------------------------------------

bool CQorAudioManager::NeedsAudio() const {
  // Audio is wanted while any line exists, an audio test is running, or an end clip is set.
  return !m_tLines.empty() || m_nAudioTest != 0 || m_pEndClip != nullptr;
}

HRESULT CQorAudioManager::NotifyTimeEvent(uint32_t, TVsTimeoutReason reason) {
  if (m_bShuttingDown || reason != eTimeoutFired)
    return S_OK;
  uint64_t now = VsGetClockTick();
  // While the device runs, the ring device follows the ringing lines and a stop may become due.
  if (m_tMain.m_bRunning) {
    CheckRingDevice();
    CheckStopMainDevice(now);
  }
  if (!m_tMain.m_bRunning && !NeedsAudio()) {
    // Idle: nothing to retry or to tick until audio is wanted again.
    if (m_nSlowTimer)
      VsGetCVsTimer()->CancelTimeout(m_nSlowTimer);
    m_nSlowTimer = 0;
    return S_OK;
  }
  if (!m_tMain.m_bRunning) {
    // A stopped device is retried at most once per 4000 clock ticks; zero means no attempt yet. A
    // failure at 10000 is retried on the first tick after 14000, so at 15000 but not at 13000. An
    // incoming ring resets this to zero so the next tick tries at once.
    if (NeedsAudio() && (m_nLastStartAttempt == 0 || now - m_nLastStartAttempt > 4000)) {
      m_nLastStartAttempt = now;
      StartMainDevice();
      CheckRingDevice();
    }
    if (!m_tMain.m_bRunning)
      return S_OK;
  }
  m_tMain.RecordingTick(now);
  m_tMain.PlayingTick(now, false);
  m_tRing.PlayingTick(now, false);
  TickAudioTest(now);
  CheckDuringCallAd(now);
  // A meter that shows a level but has had no update for over 10000 ticks is dropped to zero and
  // reported, so it does not stay frozen when levels stop arriving.
  if (m_nSentRecordLevel || m_nSentPlayLevel) {
    if (now - m_nRecordLevelTime > 10000 && m_nRecordLevel) {
      m_nRecordLevel = 0;
      m_nRecordLevelTime = now;
      NotifyLevels(now);
    }
    if (now - m_nPlayLevelTime > 10000 && m_nPlayLevel) {
      m_nPlayLevel = 0;
      m_nPlayLevelTime = now;
      NotifyLevels(now);
    }
  }
  return S_OK;
}

// Maps the multimedia wave error codes to audio states; any code not listed becomes unsupported.
int32_t CQorAudioManager::MapStartResult(uint32_t result) {
  switch (result) {
    case 0:
      return IQorSIPProtocol::eAudioNoProblem;
    case MMSYSERR_BADDEVICEID:
      return IQorSIPProtocol::eAudioBadDevice;
    case MMSYSERR_ALLOCATED:
      return IQorSIPProtocol::eAudioDeviceInUse;
    case MMSYSERR_NODRIVER:
      return IQorSIPProtocol::eAudioNoDriver;
    case MMSYSERR_NOMEM:
      return IQorSIPProtocol::eAudioNoMemory;
    case WAVERR_BADFORMAT:
      return IQorSIPProtocol::eAudioBadFormat;
    default:
      return IQorSIPProtocol::eAudioUnsupported;
  }
}

void CQorAudioManager::StartMainDevice() {
  // Every wish for audio comes through here: the tick runs from now until
  // the device has stopped and nothing needs it (it retries a failed start).
  if (!m_nSlowTimer && !m_bShuttingDown)
    m_nSlowTimer = VsGetCVsTimer()->SetTimeout(m_tDeclaredIVsTimerSink.GetProxyInterface(), 1000, true);
  // Already running: only the state is reset; nothing is told to the protocol.
  if (m_tMain.m_bRunning) {
    m_nLastAudioState = IQorSIPProtocol::eAudioNoProblem;
    return;
  }
  bool refused = false;
  uint32_t result = m_tMain.StartAudio(&refused);
  // A shutdown that began during the start leaves the state and the protocol untouched.
  if (m_bShuttingDown)
    return;
  if (refused) {
    // Nothing runs: a later audio test must not read this as "no problem".
    m_nLastAudioState = IQorSIPProtocol::eAudioUnsupported;
    if (m_pSIP)
      m_pSIP->NotifyAudioState(IQorSIPProtocol::eAudioUnsupported);
    return;
  }
  // Success is recorded as no problem, but only failures are reported to the protocol.
  m_nLastAudioState = MapStartResult(result);
  if (result != 0 && m_pSIP)
    m_pSIP->NotifyAudioState(IQorSIPProtocol::ESIPAudioState(m_nLastAudioState));
}

// The ring device runs exactly while at least one line is ringing in; a refused or failed start is
// not reported here.
void CQorAudioManager::CheckRingDevice() {
  bool ringing = false;
  for (auto &line : m_tLines)
    ringing |= line->state == IQorSIPProtocol::eIncomingRinging;
  if (ringing) {
    bool refused = false;
    if (!m_tRing.m_bRunning)
      m_tRing.StartAudio(&refused);
  } else if (m_tRing.m_bRunning) {
    m_tRing.StopAudio();
  }
}

void CQorAudioManager::CheckStopMainDevice(uint64_t now) {
  if (!m_tMain.m_bRunning)
    return;
  if (NeedsAudio()) {
    m_tMain.m_nPendingStop = 0;
    return;
  }
  // With a delay set, the first tick that finds no need records the time (1 when the clock reads
  // 0, since 0 means none pending) and later ticks wait it out. Delay 3000, pending at 20000: a
  // tick at 22000 waits and one at 23000 stops. Any need in between clears the pending stop.
  if (m_nStopDelay != 0) {
    if (m_tMain.m_nPendingStop == 0) {
      m_tMain.m_nPendingStop = now ? now : 1;
      return;
    }
    if (now - m_tMain.m_nPendingStop < m_nStopDelay)
      return;
  }
  // Stopping the main device also stops the ring device.
  m_tMain.StopAudio();
  m_tRing.StopAudio();
  m_tMain.m_nPendingStop = 0;
}

// ---- lines -----------------------------------------------------------------------

CQorAudioManager::TLineInfo *CQorAudioManager::FindLine(uint32_t line) {
  for (auto &info : m_tLines)
    if (info->line == line)
      return info.get();
  return nullptr;
}

void CQorAudioManager::TLineInfo::FlushPlayQueue() {
  for (TQueued &q : playQueue)
    delete[] q.samples;
  playQueue.clear();
}

void CQorAudioManager::TLineInfo::FlushConferenceSend() {
  for (short *b : conferenceSend)
    delete[] b;
  conferenceSend.clear();
}

uint32_t CQorAudioManager::TLineInfo::QueuedSamples() const {
  uint32_t n = 0;
  // Counts only samples not yet played: buffers of 160 with offset 40 and 160 with offset 0 give
  // 120 + 160 = 280.
  for (const TQueued &q : playQueue)
    n += q.count - q.offset;
  return n;
}

// Frees the line's buffers and detectors but neither removes it from the list nor releases its
// clip; callers do both.
void CQorAudioManager::DestroyLine(TLineInfo *info) {
  info->FlushConferenceSend();
  info->FlushPlayQueue();
  info->playTones.clear();
  info->recordTones.clear();
  ReleaseInto(info->pSpeakerVox);
  ReleaseInto(info->pMicVox);
  ReleaseInto(info->pConcealment);
}

HRESULT CQorAudioManager::Start(uint32_t line) {
  if (m_bShuttingDown || FindLine(line))
    return S_OK;
  // The first line starts the device and the tick before the line is added; if building the line
  // then fails, the tick later finds nothing needed and stops.
  if (m_tLines.empty())
    StartMainDevice();
  std::unique_ptr<TLineInfo> info(new (std::nothrow) TLineInfo());
  if (!info)
    return S_OK;
  info->line = line;
  // The detector levels are read from the stored settings at this moment, not from the members.
  info->pSpeakerVox = NewVox(QorGetIniDWORD("settings:SpeakerSilenceDetectionLevel", 75));
  info->pMicVox = NewVox(QorGetIniDWORD("settings:SilenceDetectionLevel", 75));
  if (info->pMicVox)
    info->pMicVox->ForceLastWasVoice(true, 960);
  info->pConcealment = VsConcealmentFactory(8000, 120);
  // A line missing any part is dropped whole; the unique_ptr frees the struct.
  if (!info->pSpeakerVox || !info->pMicVox || !info->pConcealment) {
    DestroyLine(info.get());
    return S_OK;
  }
  m_tLines.push_back(std::move(info));
  return S_OK;
}

HRESULT CQorAudioManager::Stop(uint32_t line) {
  if (m_bShuttingDown)
    return S_OK;
  for (auto it = m_tLines.begin(); it != m_tLines.end(); ++it) {
    if ((*it)->line != line)
      continue;
    // The clip is kept aside and released only after the line is erased, so the check for other
    // users no longer counts this line. The erase invalidates the iterator, hence the break.
    STVoxSoundClip *clip = (*it)->clip;
    DestroyLine(it->get());
    m_tLines.erase(it);
    ReleaseClipIfUnused(clip);
    CheckStopMainDevice(VsGetClockTick());
    break;
  }
  return S_OK;
}

bool CQorAudioManager::IsFocusLineInConference() {
  if (!m_bConferencing)
    return false;
  // Conferencing with no focus line counts as the focus being in conference; with a focus line,
  // only that line's own flag counts.
  TLineInfo *info = m_nFocus == kNoLine ? nullptr : FindLine(m_nFocus);
  if (m_nFocus == kNoLine)
    return true;
  return info && info->inConference;
}

HRESULT CQorAudioManager::Focus(uint32_t line) {
  if (m_bShuttingDown || line == m_nFocus)
    return S_OK;
  if (line == kNoLine) {
    m_nFocus = kNoLine;
    return S_OK;
  }
  TLineInfo *info = FindLine(line);
  if (!info)
    return S_OK;
  // The conference status is taken before the focus moves; if the move changes it, every line's
  // pending conference audio is dropped and its detector reset.
  bool wasInConference = IsFocusLineInConference();
  // The newly focused line starts with no queued playback and no tones.
  info->FlushPlayQueue();
  info->playToneCounter = info->recordToneCounter = 0;
  info->playTones.clear();
  info->recordTones.clear();
  if (m_tMain.m_pCaptureVox)
    m_tMain.m_pCaptureVox->ForceLastWasVoice(true, 960);
  m_nFocus = line;
  if (wasInConference != IsFocusLineInConference()) {
    for (auto &l : m_tLines) {
      l->FlushConferenceSend();
      if (l->pMicVox)
        l->pMicVox->ForceLastWasVoice(true, 960);
    }
  }
  // Playback is ticked at once with true as its second argument, unlike the timer's false.
  m_tMain.PlayingTick(VsGetClockTick(), true);
  return S_OK;
}

HRESULT CQorAudioManager::SetState(uint32_t line, IQorSIPProtocol::ESIPConnectionState state) {
  TLineInfo *info = m_bShuttingDown ? nullptr : FindLine(line);
  // Repeating the current state does nothing.
  if (!info || info->state == state)
    return S_OK;
  info->state = state;
  switch (state) {
    case IQorSIPProtocol::eIncomingRinging:
      m_nLastStartAttempt = 0;
      SetRingTone();
      break;
    case IQorSIPProtocol::eDialingRTPReady: {  // 7: RTP ready while dialing
      // The old clip is released only after the line points at the new one. With no clip to play,
      // the begin-played notice is sent at once.
      STVoxSoundClip *clip = PickAudioAdToPlay(0);
      STVoxSoundClip *old = info->clip;
      info->clip = clip;
      info->localClipPosition = info->sentClipPosition = 0;
      ReleaseClipIfUnused(old);
      if (!clip && m_pSIP)
        m_pSIP->NotifyAudioAdBeginPlayed(line);
      break;
    }
    case IQorSIPProtocol::eTryingSessionProgress:
    case IQorSIPProtocol::eConnected: {
      STVoxSoundClip *old = m_pEndClip;
      m_pEndClip = PickAudioAdToPlay(2);
      m_nEndClipPosition = 0;
      ReleaseClipIfUnused(old);
      // The connect time is set only on the first connection, since zero means not yet connected.
      if (state == IQorSIPProtocol::eConnected && info->connectTime == 0)
        info->connectTime = VsGetClockTick();
      if (line == m_nFocus && m_tMain.m_pCaptureVox)
        m_tMain.m_pCaptureVox->ForceLastWasVoice(true, 960);
      if (info->pMicVox)
        info->pMicVox->ForceLastWasVoice(true, 960);
      break;
    }
    default:
      break;
  }
  return S_OK;
}

// ---- levels ----------------------------------------------------------------------

void CQorAudioManager::NotifyRecordLevel(uint32_t level, uint64_t now) {
  // The time is kept so the tick's decay measures from the last real update.
  m_nRecordLevel = level;
  m_nRecordLevelTime = now;
  NotifyLevels(now);
}

void CQorAudioManager::NotifyPlayLevel(uint32_t level, uint64_t now) {
  m_nPlayLevel = level;
  m_nPlayLevelTime = now;
  NotifyLevels(now);
}

void CQorAudioManager::NotifyLevels(uint64_t now) {
  if (!m_pUI)
    return;
  // After the first notice, another waits until more than the meter interval has passed: with 500,
  // after one at 1000 a call at 1400 is dropped and one at 1600 goes out. Dropped values are not
  // queued, and an unchanged pair still uses up the window.
  if (m_bLevelNotified && now - m_nLastLevelNotify <= m_nMeterInterval)
    return;
  m_bLevelNotified = true;
  m_nLastLevelNotify = now;
  if (m_nPlayLevel == m_nSentPlayLevel && m_nRecordLevel == m_nSentRecordLevel)
    return;
  m_pUI->NotifyLevels(m_nPlayLevel, m_nRecordLevel);
  m_nSentPlayLevel = m_nPlayLevel;
  m_nSentRecordLevel = m_nRecordLevel;
}

// ---- small requests --------------------------------------------------------------

HRESULT CQorAudioManager::RequestMute(bool mute) {
  m_bMute = mute;
  return S_OK;
}

HRESULT CQorAudioManager::RequestTalkPushed(bool pushed) {
  m_bTalkPushed = pushed;
  // Clears any pending release on both devices, so an earlier release cannot undo this request.
  m_tMain.m_nPushToTalkRelease = 0;
  m_tRing.m_nPushToTalkRelease = 0;
  return S_OK;
}

HRESULT CQorAudioManager::RequestSpeakerVolumeLevel(uint32_t level) {
  // Levels above kMaxVolume are clamped to it.
  m_nSpeakerVolume = std::min(level, kMaxVolume);
  return S_OK;
}

HRESULT CQorAudioManager::RequestMicrophoneVolumeLevel(uint32_t level) {
  m_nMicVolume = std::min(level, kMaxVolume);
  return S_OK;
}

HRESULT CQorAudioManager::RequestSilenceDetectionLevel(uint32_t level) {
  if (m_bShuttingDown)
    return S_OK;
  // The level is kept for this run only; speaker detectors are left as they are.
  m_nSilenceLevel = level;
  // Each detector is replaced only once its successor exists, so a failed
  // build leaves the old one in place rather than none.
  IVsVox *vox = NewVox(level);
  if (!vox)
    return S_OK;
  vox->ForceLastWasVoice(true, 0);
  ReleaseInto(m_tMain.m_pCaptureVox);
  m_tMain.m_pCaptureVox = vox;
  for (auto &line : m_tLines) {
    IVsVox *mic = NewVox(level);
    // The first failed build stops the loop: that line and all after it keep their old detectors.
    if (!mic)
      break;
    ReleaseInto(line->pMicVox);
    line->pMicVox = mic;
  }
  return S_OK;
}

HRESULT CQorAudioManager::RequestEnableConferencing(bool enable) {
  // Turning conferencing on always clears the focus; turning it off clears it only if the focus
  // counted as in conference. Either way every line's flag is cleared.
  if (enable || IsFocusLineInConference())
    m_nFocus = kNoLine;
  m_bConferencing = enable;
  for (auto &line : m_tLines)
    line->inConference = false;
  return S_OK;
}

HRESULT CQorAudioManager::RequestEnableConferencingForLine(uint32_t line, bool enable) {
  // Per-line flags are taken only while conferencing is on.
  if (!m_bConferencing)
    return S_OK;
  if (TLineInfo *info = FindLine(line))
    info->inConference = enable;
  return S_OK;
}

HRESULT CQorAudioManager::RequestForceLastWasVoice(uint32_t line, bool voice) {
  TLineInfo *info = m_bShuttingDown ? nullptr : FindLine(line);
  if (!info)
    return S_OK;
  // The shared capture detector is forced only when this line has the focus; the line's own
  // detector always is.
  if (line == m_nFocus && m_tMain.m_pCaptureVox)
    m_tMain.m_pCaptureVox->ForceLastWasVoice(voice, 960);
  if (info->pMicVox)
    info->pMicVox->ForceLastWasVoice(voice, 960);
  return S_OK;
}

void CQorAudioManager::OnDeviceCaptureCleaned() {
  for (auto &line : m_tLines) {
    line->FlushConferenceSend();
    if (line->pMicVox)
      line->pMicVox->ForceLastWasVoice(true, 960);
  }
}

// Scales each sample and clamps it to 16 bits: 20000 at 200% gives 40000, stored as 32767.
// Division truncates toward zero, so 3 at 50% gives 1. At 100%, or with null samples, nothing
// changes.
void CQorAudioManager::ApplyVolumePercent(short *samples, uint32_t count, uint32_t percent) {
  if (percent == 100 || !samples)
    return;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t v = int64_t(samples[i]) * int64_t(percent) / 100;
    samples[i] = short(std::clamp<int64_t>(v, -32768, 32767));
  }
}

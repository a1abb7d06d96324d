// The audio manager: owns the sound devices, captures a 20 ms block of
// microphone audio each tick for the focus line, and plays received audio,
// tones, announcement clips and comfort noise.
#pragma once

#include "interfaces/vsdeclare.h"
#include "foundation/vstimer.h"
#include "portability/wave.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

class IVsVox;
class IVsAgc;
class IVsConcealment;

class CQorAudioManager : public CVsLifeTime, public IVsTimerSink, public IQorAudioManager {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorAudioManager, IVsReference)
  VS_DECLARE_INTERFACE(CQorAudioManager, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorAudioManager, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorAudioManager, IQorAudioManager)

 public:
  static constexpr uint32_t kBlock = 160;
  static constexpr uint32_t kNoLine = 0xFFFFFFFFu;

  // Sample-rate conversion between the device rate and 8000 Hz: a windowed
  // sinc low-pass (cut below 4 kHz) evaluated at each output instant, so a
  // device that refuses 8000 Hz neither aliases nor colours the voice band.
  struct STConvertHz {
    uint32_t rate = 8000;  // the device rate
    double position = 0;   // next output instant, in input samples after the oldest kept one
    double step = 1.0;     // input samples per output sample
    std::vector<float> history;
    std::vector<float> table;  // kPhases rows of 2 * halfWidth taps
    int halfWidth = 0;
    short *out = nullptr;
    uint32_t outCount = 0;
    uint32_t outRoom = 0;
    static constexpr int kPhases = 256;

    ~STConvertHz() { Reset(); }
    void Reset();
    // fromRate input samples become toRate output samples.
    void SetRatio(uint32_t fromRate, uint32_t toRate);
    // Produces output until `wanted` samples are held or the input is used up.
    void ConsumeSamples(uint32_t wanted, const short *input, uint32_t count, uint32_t *consumed);
    // Hands the output buffer over (the converter starts a new one).
    short *TakeOutput(uint32_t *count);
  };

  class CAudioDevice {
   public:
    explicit CAudioDevice(CQorAudioManager *owner);
    ~CAudioDevice();
    void SetAudioSettings(const char *speakerKey, const char *speakerOverride, const char *micKey,
                          const char *micOverride, bool ringOnly);
    void LoadAudioSettings();
    // The start result (0 opened; wave layer codes otherwise). *refused is set
    // when the start was turned down before any device call.
    uint32_t StartAudio(bool *refused);
    void StopAudio();
    // Ends the owner's 20 ms timeout and its timer thread.
    void StopFastTimer();
    void RecordingTick(uint64_t now);
    void PlayingTick(uint64_t now, bool forced);
    void CleanHeaders(bool playback, bool takeAll);
    uint32_t QueuedPlaybackSamples() const;
    uint32_t PerMs() const { return m_tPlayConvert.rate / 1000; }
    void WriteBlock(short *block, uint32_t count);  // output processing, conversion, write
    bool WriteSamples(short *samples, uint32_t count);
    static uint32_t ProbeSampleRate(bool playback, uint32_t device);
    uint32_t OpenDevices(bool *refused);

    CQorAudioManager *m_pOwner;
    IVsVox *m_pCaptureVox = nullptr;
    IVsAgc *m_pSpeakerAgc = nullptr;
    IVsAgc *m_pMicrophoneAgc = nullptr;
    bool m_bUseSpeakerAgc = false, m_bUseMicrophoneAgc = false;
    std::string m_sSpeakerKey, m_sSpeakerOverrideKey, m_sMicKey, m_sMicOverrideKey;
    uint32_t m_nSpeakerDevice = WAVE_MAPPER, m_nMicDevice = WAVE_MAPPER;
    bool m_bRunning = false;
    bool m_bRingOnly = false;
    HWAVEOUT m_hOut = nullptr;
    std::deque<WAVEHDR *> m_tPlayQueue;
    std::list<std::pair<WAVEHDR *, uint64_t>> m_tPlayFinished;
    HWAVEIN m_hIn = nullptr;
    std::deque<WAVEHDR *> m_tCaptureQueue;
    std::list<std::pair<WAVEHDR *, uint64_t>> m_tCaptureFinished;
    uint64_t m_nLastPanicChange = 0;
    uint32_t m_nPanicLevel = 0;
    // The fill (ms) filler last topped the speaker up to, and the first such
    // fill since the device started; 0 before any filler.
    uint32_t m_nSettledFill = 0, m_nFirstSettledFill = 0;
    // Where the speaker's fill belongs once received audio flows (0 while
    // unknown): the last top-up, lowered with the panic level once the
    // call has been calm, but not below the first top-up. Underruns raise
    // the panic level at once and it comes down 10 ms in many seconds, so
    // once received audio has flowed kSettledForgetMs without filler, the
    // first top-up is where the fill belongs again.
    uint32_t SettledFillMs(uint64_t now) const;
    static constexpr uint64_t kSettledForgetMs = 3000;
    uint64_t m_nLastFillerTick = 0;  // when filler was last written
    // The newest block written was a call's own audio (received, clip or
    // local tone) rather than filler.
    bool m_bContentNewest = false;
    // A gap in received audio that filler covered: the filler written (ms,
    // what may still be given back), until when, and the fill ahead of
    // arriving blocks just before the gap (0: unknown). Once the late audio
    // has come in on top of the filler, the speaker holds the gap's length
    // twice; received audio is then trimmed back to the fill before the gap.
    uint32_t m_nGapFillerMs = 0;
    uint64_t m_nGapFillerUntil = 0;
    uint32_t m_nGapBaseMs = 0;
    bool m_bFillingGap = false;
    bool m_bGapRefilled = false;
    bool m_bGivingBack = false;  // the give-back has begun
    // The least fill ahead of an arriving block in this second and the one
    // before, plus one (0: none seen).
    uint32_t m_aArrivalFloorMs[2] = {0, 0};
    uint64_t m_nArrivalSecond = 0;
    void NoteArrivalFill(uint32_t aheadMs, uint64_t now);
    uint32_t ArrivalFloorMs() const;
    void NoteGapFiller(uint64_t now);
    bool GivingBackGapFiller(uint64_t now) const;
    // How much (ms) of the fill ahead of an arriving block is filler of a
    // gap whose late audio has come in, to be given back; 0 when none.
    uint32_t GapFillerToGiveBackMs(uint32_t aheadMs, uint64_t now);
    void GaveBackGapFiller(uint32_t samples, uint64_t now);
    // A gap in received audio let the fill sink to where the panic level
    // rises; whether it was an underrun shows when the audio comes. Until
    // then the rise (ms) is on trial, with when it came and the last change
    // before it.
    uint32_t m_nOnTrialMs = 0;
    uint64_t m_nTrialAt = 0, m_nChangeBeforeTrial = 0;
    static constexpr uint64_t kLateAudioWithinMs = 200;
    // When received audio last arrived; longer ago than this is a gap.
    uint64_t m_nLastArrival = 0;
    static constexpr uint64_t kArrivalGapMs = 50;
    void NoteLateAudio(uint32_t aheadMs, uint64_t now);
    uint32_t m_nGapGivenSamples = 0;  // given back short of a whole ms
    // Two ticks: the least the speaker must hold to outlast a late tick.
    static constexpr uint32_t kNearlyDryMs = 40;
    uint64_t m_nPendingStop = 0;
    uint32_t m_nCaptureSuppression = 0;
    uint32_t m_nPushToTalkRelease = 0;
    uint32_t m_nCadence = 0, m_nPhase = 0;
    STConvertHz m_tPlayConvert;
    STConvertHz m_tCaptureConvert;
    std::vector<short> m_tCapturePending;  // 8000 Hz samples short of a block
    uint32_t m_nRingClipPosition = 0;
  };

  struct STVoxSoundClip {
    _GUID file{};
    uint32_t type = 0, weight = 0;
    uint32_t plays[3] = {0, 0, 0};
    std::string path;
    std::vector<short> samples;
    uint32_t length = 0;  // samples in whole blocks
    void Load();
    bool IsLoaded() const { return !samples.empty() && length != 0; }
    bool GenerateBlock(uint32_t *position, short *block) const;
    void Unload();
  };

  struct TQueued {
    uint64_t sequence;
    short *samples;  // owned; null for lost audio
    uint32_t count;
    uint32_t offset;  // samples already used from the front
    bool voice = true;  // the speaker detector's verdict as it arrived
  };

  struct TLineInfo {
    IVsVox *pSpeakerVox = nullptr;
    IVsVox *pMicVox = nullptr;
    IVsConcealment *pConcealment = nullptr;
    uint32_t line = 0;
    std::deque<TQueued> playQueue;
    std::deque<short *> conferenceSend;
    uint32_t discardBudget = 0;
    uint32_t playToneCounter = 0, recordToneCounter = 0;
    uint64_t connectTime = 0, lastDuringAd = 0;
    STVoxSoundClip *clip = nullptr;
    uint32_t localClipPosition = 0, sentClipPosition = 0;
    std::deque<IQorSIPProtocol::ESIPDTMFTones> playTones, recordTones;
    int32_t state = 0;
    bool inConference = false;
    uint32_t silentSamples = 0;
    bool conferenceReady = false;
    short conferenceBlock[kBlock] = {};
    int32_t selvaneMode = 0;
    uint64_t waitingSince = 0;  // playback: since when received audio has waited behind a full speaker
    // The loudness (RMS of 10 ms) speech has had lately, that quiet is judged against.
    uint32_t speechLevel = 0;
    // Samples of speech the shortening may still take (a share of what plays).
    int32_t speechAllowance = 0;
    // Received audio shortened away: in quiet stretches, and in speech.
    uint64_t discardedQuiet = 0, discardedSpeech = 0;
    // The excess (ms) seen by the last few arrivals.
    static constexpr uint32_t kRecentExcess = 8;
    uint32_t recentExcessMs[kRecentExcess] = {};
    uint32_t recentExcessAt = 0;
    uint32_t QueuedSamples() const;
    void FlushPlayQueue();
    void FlushConferenceSend();
  };

  CQorAudioManager();
  ~CQorAudioManager() override;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }

  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  HRESULT Custom(ELifeTimePhases phase) override { return CVsLifeTime::Custom(phase); }

  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  HRESULT Start(uint32_t line) override;
  HRESULT Stop(uint32_t line) override;
  HRESULT Focus(uint32_t line) override;
  HRESULT SetState(uint32_t line, IQorSIPProtocol::ESIPConnectionState state) override;
  HRESULT PlayTone(uint32_t line, IQorSIPProtocol::ESIPDTMFTones tone, bool suppress) override;
  HRESULT RecordTone(uint32_t line, IQorSIPProtocol::ESIPDTMFTones tone) override;
  HRESULT Play(uint32_t line, short *samples, uint32_t count) override;
  HRESULT RequestMute(bool mute) override;
  HRESULT RequestTalkPushed(bool pushed) override;
  HRESULT RequestSpeakerVolumeLevel(uint32_t level) override;
  HRESULT RequestMicrophoneVolumeLevel(uint32_t level) override;
  HRESULT RequestSilenceDetectionLevel(uint32_t level) override;
  HRESULT RequestEnableConferencing(bool enable) override;
  HRESULT RequestEnableConferencingForLine(uint32_t line, bool enable) override;
  HRESULT RequestForceLastWasVoice(uint32_t line, bool voice) override;
  HRESULT NotifyReloadSettings() override;
  HRESULT RequestAudioTest(IQorSIPProtocol::EAudioTest test) override;
  HRESULT NotifyVoxSettings(uint32_t beginDivisor, uint32_t endDivisor, uint32_t firstDelay,
                            uint32_t interval) override;
  HRESULT NotifyAudioVoxAvailable(_GUID clip, uint32_t type, uint32_t weight, uint32_t before, uint32_t during,
                                  uint32_t after, const char *path) override;
  HRESULT NotifySelvaneAudioMode(uint32_t line, IQorAudioManager::ESelvaneAudioMode mode) override;

  // Samples × percent / 100, saturated to 16 bits.
  static void ApplyVolumePercent(short *samples, uint32_t count, uint32_t percent);
  // The largest volume percent the sliders give; larger requests are clamped.
  static constexpr uint32_t kMaxVolume = 200;
  // Received audio kept queued per line before the oldest is dropped.
  static constexpr uint32_t kMaxQueuedSamples = 3999;
  // Received audio that waits behind a full speaker this long (ms) loses
  // 10 ms, and 10 ms more every step (ms) it still waits.
  static constexpr uint32_t kTrimWaitingAfterMs = 500;
  static constexpr uint32_t kTrimStepMs = 100;
  // How far (ms) above its settled level the speaker may stay, beyond the
  // block just received, before received audio is shortened: a frame of
  // beat between arrivals and ticks and a frame of jitter.
  static constexpr uint32_t kSettledSlackMs = 40;
  // Delay found is given back in quiet stretches first; speech is shortened
  // only when none has come for this long (ms), and then by at most one
  // part in kSpeechShare of what plays.
  static constexpr uint32_t kSpeechTrimAfterMs = 1000;
  static constexpr uint32_t kSpeechShare = 4;
  // Excess up to this (ms) is left for the next pause, and cut in speech
  // only when no pause has come for kNoPauseMs more.
  static constexpr uint32_t kSpeechTrimAboveMs = 40;
  static constexpr uint32_t kNoPauseMs = 2000;
  // Below this RMS a stretch is quiet whatever came before; otherwise when
  // this many times quieter than recent speech (about -30 dB), or -18 dB
  // where the speaker detector heard no voice.
  static constexpr uint32_t kQuietRms = 60;
  static constexpr uint32_t kQuietRatio = 32, kQuietRatioNoVoice = 8;
  // Filler of a gap is given back down to the fill before the gap plus this
  // (ms), within this long after the gap (ms), and only for a gap of at
  // least two blocks: shorter ones are jitter, which the slack above covers.
  static constexpr uint32_t kGiveBackSlackMs = 10;
  static constexpr uint32_t kGiveBackWindowMs = 10000;
  static constexpr uint32_t kMinGapFillerMs = 40;
  // Mixed blocks waiting for a conference line's capture, at most.
  static constexpr uint32_t kMaxConferenceSend = kMaxQueuedSamples / kBlock;

  // ---- state (members of the component; tests read some of them) ----
  IQorSIPProtocol *m_pSIP = nullptr;
  IQorCodecManager *m_pCodec = nullptr;
  IQorSIPUI *m_pUI = nullptr;
  IQorPellam *m_pPellam = nullptr;
  uint32_t m_nSlowTimer = 0, m_nFastTimer = 0;
  CVsTimer::CVsTimerThread *m_pFastThread = nullptr;
  CAudioDevice m_tMain;
  CAudioDevice m_tRing;
  uint32_t m_nFocus = kNoLine;
  bool m_bShuttingDown = false, m_bMute = false, m_bTransmitSilence = false;
  uint32_t m_nSpeakerVolume = 100, m_nMicVolume = 100;
  short m_aSilent[kBlock] = {};
  std::vector<short> m_tNoise, m_tDTMF, m_tRingback, m_tBusy, m_tDial;
  std::vector<std::unique_ptr<TLineInfo>> m_tLines;  // insertion order
  uint64_t m_nLastStartAttempt = 0;
  bool m_bPushToTalk = false, m_bTalkPushed = false, m_bSilenceSpeakerWhileTalking = false, m_bUseConcealment = false;
  uint32_t m_nHangOverMs = 500;
  uint64_t m_nLastLevelNotify = 0;
  bool m_bLevelNotified = false;
  uint32_t m_nRecordLevel = 0, m_nPlayLevel = 0, m_nSentRecordLevel = 0, m_nSentPlayLevel = 0;
  uint64_t m_nRecordLevelTime = 0, m_nPlayLevelTime = 0;
  uint32_t m_nMeterInterval = 500;
  uint32_t m_nIncreasePanicBelow = 30, m_nConferencePanicFill = 180, m_nIdealFill = 210, m_nPanicShorten = 20000;
  bool m_bConferencing = false;
  uint32_t m_nStopDelay = 0;
  uint32_t m_nDTMFLength = 800;
  bool m_bPlayIncomingRing = true, m_bPlayOutgoingRing = true;
  uint32_t m_nCalibrateSettle = 0, m_nCalibrateMeasure = 0, m_nCalibratePeak = 0;
  int32_t m_nAudioTest = 0;
  bool m_bAudioTestRunning = false, m_bMicTestRecording = false;
  uint64_t m_nLastMicTestSwitch = 0;
  std::deque<short *> m_tRecordedTest;
  int32_t m_nLastAudioState = IQorSIPProtocol::eAudioUnsupported;
  std::vector<unsigned char> m_tVolumeSample, m_tEngaged, m_tDisengaged;
  uint32_t m_nBeginAdDivisor = 0, m_nEndAdDivisor = 0, m_nFirstAdDelay = 0, m_nAdInterval = 0;
  STVoxSoundClip *m_pRingClip = nullptr;
  uint32_t m_nRingClipMainPosition = 0;
  STVoxSoundClip *m_pEndClip = nullptr;
  uint32_t m_nEndClipPosition = 0;
  uint64_t m_nLastDuringAd = 0, m_nLastAdCheck = 0;
  std::vector<std::unique_ptr<STVoxSoundClip>> m_tClips;  // insertion order
  uint32_t m_nPlayPanicInitial = 180;
  uint32_t m_nSilenceLevel = 75, m_nSpeakerSilenceLevel = 75;
  // Builds every detector (replaceable, so a failing factory can be shown).
  IVsVox *(*m_pfnVoxFactory)(int32_t hangOver, int32_t level, int32_t rate);

  // ---- helpers by area ----
  void ShortenWaitingAudio(TLineInfo *info, uint64_t now);
  // Takes up to `budget` samples out of the line's queued audio, from quiet
  // stretches only, or else (speech) with one pitch-aligned splice; returns
  // how many went.
  uint32_t ShortenQueued(TLineInfo *info, uint32_t budget, bool speech);
  void NoteSpeechLevel(TLineInfo *info, const short *samples, uint32_t count);
  TLineInfo *FindLine(uint32_t line);
  TLineInfo *FocusRecord() { return m_nFocus == kNoLine ? nullptr : FindLine(m_nFocus); }
  bool IsFocusLineInConference();
  void LoadSettings();
  void SaveSettings();
  void StartMainDevice();
  void CheckRingDevice();
  void CheckStopMainDevice(uint64_t now);
  bool NeedsAudio() const;
  void DestroyLine(TLineInfo *info);
  void NotifyRecordLevel(uint32_t level, uint64_t now);
  void NotifyPlayLevel(uint32_t level, uint64_t now);
  void NotifyLevels(uint64_t now);
  static int32_t MapStartResult(uint32_t result);
  IVsVox *NewVox(uint32_t level);
  void OnDeviceCaptureCleaned();

  // capture
  void CaptureBlock(short *block, bool inConference);
  void CalibrationLevel(uint32_t level);
  // playback
  short *NewBlock();
  bool GetNextPlaybackBlock(bool fillAllowed, short **block, CAudioDevice *device);
  bool GetNextConferencePlaybackBlock(bool fillAllowed, bool belowConferencePanic, short **block,
                                      uint32_t *lastReady);
  void MergeCallWaitingTone(short *block, uint32_t count, CAudioDevice *device);
  void FillFromQueue(TLineInfo *info, short *block, bool conceal);
  void RingSound(short *block, CAudioDevice *device, uint32_t *clipPosition);
  // tones
  void ActualGenerateSounds();
  void GenerateWhiteNoise(short *block);
  void GenerateTableTone(const std::vector<short> &table, short *block, uint32_t *phase);
  void GenerateCadence(const std::vector<short> &table, short *block, CAudioDevice *device, int kind);
  void GenerateRingbackTone(short *b, CAudioDevice *d) { GenerateCadence(m_tRingback, b, d, 0); }
  void GenerateBusyTone(short *b, CAudioDevice *d) { GenerateCadence(m_tBusy, b, d, 1); }
  void GenerateReorderTone(short *b, CAudioDevice *d) { GenerateCadence(m_tBusy, b, d, 2); }
  void GenerateCallWaitingTone(short *b, CAudioDevice *d) { GenerateCadence(m_tRingback, b, d, 3); }
  // true when the tone has ended (the counter returned to 0)
  bool GenerateDTMFTone(IQorSIPProtocol::ESIPDTMFTones tone, uint32_t *counter, short *block);
  // clips and tests
  STVoxSoundClip *PickAudioAdToPlay(int stage);
  void SetRingTone();
  void ReportPlayed(int stage, STVoxSoundClip *clip);
  void PickRingTone();
  // Frees a clip's samples once nothing plays it; it loads again when picked.
  void ReleaseClipIfUnused(STVoxSoundClip *clip);
  void ShowTextAdAssociatedWithVoiceAd(TLineInfo *info);
  void ReportBeingOrDuringPlayedIfPlayed(TLineInfo *info);
  void TickAudioTest(uint64_t now);
  void CheckDuringCallAd(uint64_t now);
  bool GetNextAudioTestPlaybackBlock(bool fillAllowed, short **block, CAudioDevice *device);
  void GenerateSampleLoopBlock(const std::vector<unsigned char> &sound, short *block, CAudioDevice *device);
  void DestroyClips();
  // Every line, the audio test's recording and the clips, at the end.
  void DestroyLinesAndSounds();
  static bool LoadSound(uint32_t id, std::vector<unsigned char> *out);
};

// Hands the built-in sounds to the module's resource table (once; later calls
// do nothing), where they are read like any other built-in resource. RIFF
// WAVE, 8000 Hz mono 16-bit, 44-byte header: 391 the volume sample, 393 and
// 394 the engaged and disengaged announcements.
void QorRegisterAudioResources();

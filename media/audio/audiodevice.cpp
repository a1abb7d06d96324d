// One pair of wave devices: opening at a rate the device takes, capture
// buffers kept queued, playback writes, finished headers, rate conversion.

#include "settings/qorsettings.h"
#include "foundation/vsnumeric.h"
#include "foundation/vssystem.h"
#include "media/audio/waveapi.h"
#include "media/codecmodule/vscodec.h"
#include "media/audio/qoraudiomanager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <new>

const TQorWaveApi &QorWaveLayerApi() {
  static const TQorWaveApi api = {
      waveInGetNumDevs,      waveOutGetNumDevs,      waveInOpen,   waveOutOpen,    waveInPrepareHeader,
      waveOutPrepareHeader,  waveInUnprepareHeader,  waveOutUnprepareHeader,       waveInAddBuffer,
      waveInStart,           waveOutWrite,           waveOutPause, waveOutRestart, waveInReset,
      waveOutReset,          waveInClose,            waveOutClose,
  };
  return api;
}

TQorWaveApi &QorWaveApi() {
  static TQorWaveApi api = QorWaveLayerApi();
  return api;
}

namespace {

// Headers are the layer's own record, pointers and all; its size is what
// every call is given.
constexpr UINT kHeaderSize = sizeof(WAVEHDR);

// Half the filter's span in seconds: long enough for a sharp edge between
// the 3.4 kHz voice band and the 4 kHz fold-over point.
constexpr double kHalfSpanSeconds = 0.005;
constexpr double kCutoffHz = 3850.0;

WAVEHDR *NewHeader(short *buffer, uint32_t bytes) {
  WAVEHDR *h = new (std::nothrow) WAVEHDR();
  if (!h)
    return nullptr;
  h->lpData = reinterpret_cast<LPSTR>(buffer);
  h->dwUser = reinterpret_cast<DWORD_PTR>(buffer);
  h->dwBufferLength = bytes;
  h->dwFlags.store(0);
  return h;
}

void FreeHeader(WAVEHDR *h) {
  delete[] reinterpret_cast<short *>(h->dwUser);
  delete h;
}

}  // namespace

// ---- STConvertHz -----------------------------------------------------------------

void CQorAudioManager::STConvertHz::Reset() {
  delete[] out;
  out = nullptr;
  outCount = outRoom = 0;
  rate = 8000;
  position = 0;
  step = 1.0;
  history.clear();
  table.clear();
  halfWidth = 0;
}

void CQorAudioManager::STConvertHz::SetRatio(uint32_t fromRate, uint32_t toRate) {
  step = (fromRate && toRate) ? double(fromRate) / double(toRate) : 1.0;
  if (!(step > 0))
    step = 1.0;
  // Windowed-sinc kernel on the input's sample grid, cut at kCutoffHz (or
  // below the input's own Nyquist limit), unity gain at DC.
  double fs = fromRate ? fromRate : 8000;
  double fc = std::min(kCutoffHz, fs * 0.48);
  halfWidth = std::max(2, int(std::ceil(kHalfSpanSeconds * fs)));
  table.assign(size_t(kPhases + 1) * size_t(2 * halfWidth), 0.0f);
  for (int p = 0; p <= kPhases; ++p) {
    double frac = double(p) / kPhases;
    double sum = 0;
    float *row = &table[size_t(p) * size_t(2 * halfWidth)];
    for (int k = 0; k < 2 * halfWidth; ++k) {
      // Tap k weighs input sample (base - halfWidth + 1 + k) for an output at base + frac.
      double t = double(k - halfWidth + 1) - frac;
      double x = 2.0 * fc / fs * t;
      double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
      double w = t / halfWidth;
      double window = std::fabs(w) >= 1.0 ? 0.0 : 0.42 + 0.5 * std::cos(M_PI * w) + 0.08 * std::cos(2 * M_PI * w);
      row[k] = float(sinc * window);
      sum += row[k];
    }
    if (sum != 0)
      for (int k = 0; k < 2 * halfWidth; ++k)
        row[k] = float(row[k] / sum);
  }
  // Start with a full window of silence behind the first sample.
  history.assign(size_t(2 * halfWidth), 0.0f);
  position = double(halfWidth - 1);
}

void CQorAudioManager::STConvertHz::ConsumeSamples(uint32_t wanted, const short *input, uint32_t count,
                                                   uint32_t *consumed) {
  if (!wanted || !input || !count)
    return;
  *consumed = 0;
  if (outCount >= wanted)
    return;
  if (!out || outRoom < wanted) {
    short *grown = new (std::nothrow) short[wanted]();
    if (!grown)
      return;
    if (out)
      std::memcpy(grown, out, outCount * sizeof(short));
    delete[] out;
    out = grown;
    outRoom = wanted;
  }
  const int span = 2 * halfWidth;
  while (outCount < wanted) {
    size_t base = size_t(std::floor(position));
    if (base + size_t(halfWidth) >= history.size()) {
      if (*consumed >= count)
        break;
      history.push_back(float(input[(*consumed)++]));
      continue;
    }
    double frac = position - double(base);
    int p = int(frac * kPhases + 0.5);
    const float *row = &table[size_t(p) * size_t(span)];
    const float *x = &history[base + 1 - size_t(halfWidth)];
    double acc = 0;
    for (int k = 0; k < span; ++k)
      acc += double(row[k]) * x[k];
    out[outCount++] = short(std::clamp(std::lround(acc), -32768L, 32767L));
    position += step;
    // Drop history no later output can reach.
    size_t keepFrom = size_t(std::floor(position)) + 1 - size_t(halfWidth);
    if (keepFrom > 4096) {
      history.erase(history.begin(), history.begin() + long(keepFrom));
      position -= double(keepFrom);
    }
  }
}

short *CQorAudioManager::STConvertHz::TakeOutput(uint32_t *count) {
  short *b = out;
  *count = outCount;
  out = nullptr;
  outCount = outRoom = 0;
  return b;
}

// ---- CAudioDevice ----------------------------------------------------------------

CQorAudioManager::CAudioDevice::CAudioDevice(CQorAudioManager *owner) : m_pOwner(owner) {
  m_pSpeakerAgc = VsAgcFactory(0.8f, 8000);
  m_pMicrophoneAgc = VsAgcFactory(0.8f, 8000);
}

CQorAudioManager::CAudioDevice::~CAudioDevice() {
  StopAudio();
  if (m_pSpeakerAgc)
    m_pSpeakerAgc->Unreference();
  if (m_pMicrophoneAgc)
    m_pMicrophoneAgc->Unreference();
  if (m_pCaptureVox)
    m_pCaptureVox->Unreference();
}

void CQorAudioManager::CAudioDevice::SetAudioSettings(const char *speakerKey, const char *speakerOverride,
                                                      const char *micKey, const char *micOverride, bool ringOnly) {
  m_sSpeakerKey = speakerKey;
  m_sSpeakerOverrideKey = speakerOverride;
  m_sMicKey = micKey;
  m_sMicOverrideKey = micOverride;
  m_bRingOnly = ringOnly;
}

void CQorAudioManager::CAudioDevice::LoadAudioSettings() {
  if (m_bRingOnly) {
    m_bUseSpeakerAgc = m_bUseMicrophoneAgc = false;
    return;
  }
  m_bUseSpeakerAgc = QorGetIniBool("settings:UseSpeakerAGC", false);
  m_bUseMicrophoneAgc = QorGetIniBool("settings:UseMicrophoneAGC", false);
  float speaker = 0.8f, mic = 0.8f;
  CVsNumeric(QorGetIniString("settings:SpeakerAGCLevel", "0.8")).GetFloat(speaker);
  CVsNumeric(QorGetIniString("settings:MicrophoneAGCLevel", "0.8")).GetFloat(mic);
  if (IVsAgc *agc = VsAgcFactory(speaker, 8000)) {
    if (m_pSpeakerAgc)
      m_pSpeakerAgc->Unreference();
    m_pSpeakerAgc = agc;
  }
  if (IVsAgc *agc = VsAgcFactory(mic, 8000)) {
    if (m_pMicrophoneAgc)
      m_pMicrophoneAgc->Unreference();
    m_pMicrophoneAgc = agc;
  }
}

uint32_t CQorAudioManager::CAudioDevice::ProbeSampleRate(bool playback, uint32_t device) {
  static const uint32_t rates[] = {8000, 16000, 44100, 22050, 48000};
  for (uint32_t rate : rates) {
    tWAVEFORMATEX f = {WAVE_FORMAT_PCM, 1, rate, rate * 2, 2, 16, 0};
    MMRESULT r = playback ? QorWaveApi().outOpen(nullptr, device, &f, 0, 0, WAVE_FORMAT_QUERY)
                          : QorWaveApi().inOpen(nullptr, device, &f, 0, 0, WAVE_FORMAT_QUERY);
    if (r == 0)
      return rate;
  }
  return 8000;
}

uint32_t CQorAudioManager::CAudioDevice::StartAudio(bool *refused) {
  *refused = false;
  if (m_bRunning)
    return 0;
  const uint32_t result = OpenDevices(refused);
  // A start that failed leaves no 20 ms tick behind unless a device runs.
  if ((result != 0 || *refused) && !m_pOwner->m_tMain.m_bRunning && !m_pOwner->m_tRing.m_bRunning)
    StopFastTimer();
  return result;
}

void CQorAudioManager::CAudioDevice::StopFastTimer() {
  CVsTimer *timer = VsGetCVsTimer();
  if (m_pOwner->m_nFastTimer)
    timer->CancelTimeout(m_pOwner->m_nFastTimer);
  m_pOwner->m_nFastTimer = 0;
  if (m_pOwner->m_pFastThread)
    timer->StopTimer(m_pOwner->m_pFastThread);
  m_pOwner->m_pFastThread = nullptr;
}

uint32_t CQorAudioManager::CAudioDevice::OpenDevices(bool *refused) {
  const TQorWaveApi &api = QorWaveApi();
  DWORD none = m_bRingOnly ? 0xFFFFFFFEu : WAVE_MAPPER;
  m_nSpeakerDevice = QorGetIniDWORD(m_sSpeakerKey.c_str(), none);
  m_nMicDevice = QorGetIniDWORD(m_sMicKey.c_str(), none);
  CVsString over = QorGetIniString(m_sSpeakerOverrideKey.c_str(), "");
  if (over.GetLength() && m_nSpeakerDevice == WAVE_MAPPER) {
    LONG v = 0;
    CVsNumeric(over).GetLong(v);
    m_nSpeakerDevice = uint32_t(v);
  }
  over = QorGetIniString(m_sMicOverrideKey.c_str(), "");
  if (over.GetLength() && m_nMicDevice == WAVE_MAPPER) {
    LONG v = 0;
    CVsNumeric(over).GetLong(v);
    m_nMicDevice = uint32_t(v);
  }
  if (m_bRingOnly && (m_nSpeakerDevice == 0xFFFFFFFEu || m_nSpeakerDevice == m_pOwner->m_tMain.m_nSpeakerDevice)) {
    *refused = true;
    return 0;
  }
  CVsTimer *timer = VsGetCVsTimer();
  if (!m_pOwner->m_pFastThread) {
    m_pOwner->m_pFastThread = timer->StartTimer(20, 0);
    if (!m_pOwner->m_pFastThread) {
      *refused = true;
      return 0;
    }
  }
  if (!m_pOwner->m_nFastTimer)
    m_pOwner->m_nFastTimer = timer->SetTimeout(m_pOwner->m_tDeclaredIVsTimerSink.GetProxyInterface(), 20, true);
  if (m_pOwner->m_bShuttingDown) {
    StopAudio();
    *refused = true;
    return 0;
  }
  if (!m_pSpeakerAgc || !m_pMicrophoneAgc || !m_pOwner->m_pCodec || (!m_bRingOnly && !m_pCaptureVox)) {
    *refused = true;
    return 0;
  }
  if (!m_bRingOnly && api.inGetNumDevs() == 0)
    return MMSYSERR_NODRIVER;
  if (api.outGetNumDevs() == 0)
    return MMSYSERR_NODRIVER;
  m_tPlayConvert.Reset();
  m_tCaptureConvert.Reset();
  uint32_t playRate = QorGetIniDWORD("settings:ForceSpeakerHzRate", 0);
  uint32_t captureRate = QorGetIniDWORD("settings:ForceMicrophoneHzRate", 0);
  if (playRate == 0)
    playRate = ProbeSampleRate(true, m_nSpeakerDevice);
  if (captureRate == 0 && !m_bRingOnly)
    captureRate = ProbeSampleRate(false, m_nMicDevice);
  if (captureRate == 0)
    captureRate = 8000;
  m_tPlayConvert.rate = playRate;
  m_tCaptureConvert.rate = captureRate;
  m_tPlayConvert.SetRatio(8000, playRate);
  m_tCaptureConvert.SetRatio(captureRate, 8000);
  tWAVEFORMATEX playFormat = {WAVE_FORMAT_PCM, 1, playRate, playRate * 2, 2, 16, 0};
  tWAVEFORMATEX captureFormat = {WAVE_FORMAT_PCM, 1, captureRate, captureRate * 2, 2, 16, 0};
  uint32_t result = 0;
  try {
    if (!m_bRingOnly)
      result = api.inOpen(&m_hIn, m_nMicDevice, &captureFormat, 0, 0, 0);
    if (result == 0) {
      result = api.outOpen(&m_hOut, m_nSpeakerDevice, &playFormat, 0, 0, 0);
      m_nLastPanicChange = VsGetClockTick();
    }
  } catch (...) {
    result = MMSYSERR_ALLOCATED;
  }
  if (result == 0) {
    result = api.outPause(m_hOut);
    if (result == 0)
      result = api.outRestart(m_hOut);
    if (result == 0 && !m_bRingOnly) {
      result = api.inStart(m_hIn);
      if (result == 0 && m_pOwner->m_pSIP)
        m_pOwner->m_pSIP->NotifyAudioState(IQorSIPProtocol::eAudioNoProblem);
    }
  }
  if (result != 0) {
    if (m_hIn)
      api.inClose(m_hIn);
    if (m_hOut)
      api.outClose(m_hOut);
    m_hIn = nullptr;
    m_hOut = nullptr;
    return result;
  }
  m_bRunning = true;
  m_bContentNewest = false;
  m_nSettledFill = m_nFirstSettledFill = 0;
  m_nLastFillerTick = 0;
  m_nGapFillerMs = m_nGapBaseMs = 0;
  m_nGapFillerUntil = 0;
  m_bFillingGap = m_bGapRefilled = m_bGivingBack = false;
  m_aArrivalFloorMs[0] = m_aArrivalFloorMs[1] = 0;
  m_nArrivalSecond = 0;
  m_nPendingStop = 0;
  return 0;
}

void CQorAudioManager::CAudioDevice::StopAudio() {
  if (!m_bRunning)
    return;
  const TQorWaveApi &api = QorWaveApi();
  if (m_hOut)
    api.outReset(m_hOut);
  if (m_hIn)
    api.inReset(m_hIn);
  CleanHeaders(true, true);
  CleanHeaders(false, true);
  if (m_hIn)
    api.inClose(m_hIn);
  if (m_hOut)
    api.outClose(m_hOut);
  m_hIn = nullptr;
  m_hOut = nullptr;
  if (!m_bRingOnly)
    StopFastTimer();
  m_tPlayConvert.Reset();
  m_tCaptureConvert.Reset();
  m_tCapturePending.clear();
  m_bRunning = false;
  m_nPendingStop = 0;
  // A call's buffers were spread over the heap between long-lived blocks;
  // what they leave free goes back to the system rather than stay resident.
  malloc_trim(0);
}

void CQorAudioManager::CAudioDevice::CleanHeaders(bool playback, bool takeAll) {
  uint64_t now = VsGetClockTick();
  std::deque<WAVEHDR *> &queue = playback ? m_tPlayQueue : m_tCaptureQueue;
  auto &finished = playback ? m_tPlayFinished : m_tCaptureFinished;
  while (!queue.empty() && (takeAll || (queue.front()->dwFlags.load() & WHDR_DONE))) {
    finished.emplace_back(queue.front(), now);
    queue.pop_front();
  }
  while (!finished.empty() && (takeAll || now - finished.front().second > 250)) {
    WAVEHDR *h = finished.front().first;
    if (h->dwFlags.load() & WHDR_PREPARED) {
      if (playback)
        QorWaveApi().outUnprepareHeader(m_hOut, h, kHeaderSize);
      else
        QorWaveApi().inUnprepareHeader(m_hIn, h, kHeaderSize);
    }
    FreeHeader(h);
    finished.pop_front();
  }
  if (!playback && !m_bRingOnly)
    m_pOwner->OnDeviceCaptureCleaned();
}

void CQorAudioManager::CAudioDevice::NoteArrivalFill(uint32_t aheadMs, uint64_t now) {
  m_nLastArrival = now;
  const uint64_t second = now / 1000;
  if (second != m_nArrivalSecond) {
    m_aArrivalFloorMs[1] = second == m_nArrivalSecond + 1 ? m_aArrivalFloorMs[0] : 0;
    m_aArrivalFloorMs[0] = 0;
    m_nArrivalSecond = second;
  }
  if (m_aArrivalFloorMs[0] == 0 || aheadMs + 1 < m_aArrivalFloorMs[0])
    m_aArrivalFloorMs[0] = aheadMs + 1;
}

uint32_t CQorAudioManager::CAudioDevice::ArrivalFloorMs() const {
  if (m_aArrivalFloorMs[1] == 0)
    return 0;  // no whole second of arrivals just before
  const uint32_t floor = m_aArrivalFloorMs[0] ? std::min(m_aArrivalFloorMs[0], m_aArrivalFloorMs[1])
                                              : m_aArrivalFloorMs[1];
  return floor - 1;
}

// Called for each filler block written while received audio was the newest
// or the gap it left goes on.
void CQorAudioManager::CAudioDevice::NoteGapFiller(uint64_t now) {
  if (!m_bFillingGap || !GivingBackGapFiller(now)) {
    m_nGapFillerMs = m_nGapGivenSamples = 0;
    m_bGapRefilled = m_bGivingBack = false;
    m_nGapBaseMs = ArrivalFloorMs();
    // A speaker that had drained well below the panic level before the gap
    // (a sender slower than the speaker) needs its filler for good.
    if (m_nGapBaseMs + kBlock / 8 + 10 < m_nPanicLevel)
      m_nGapBaseMs = 0;
  }
  m_bFillingGap = true;
  if (m_nGapBaseMs == 0)
    return;  // no level known to return to
  m_nGapFillerMs += kBlock / 8;
  m_nGapFillerUntil = now + kGiveBackWindowMs;
}

bool CQorAudioManager::CAudioDevice::GivingBackGapFiller(uint64_t now) const {
  // Filler is counted only while the gap's base is known.
  return m_nGapFillerMs > 0 && now < m_nGapFillerUntil;
}

uint32_t CQorAudioManager::CAudioDevice::GapFillerToGiveBackMs(uint32_t aheadMs, uint64_t now) {
  if (!GivingBackGapFiller(now))
    return 0;
  // The late audio is in once the speaker holds two blocks more than the
  // filler topped it up to; a sender that is merely slow brings no such
  // burst and keeps its filler.
  if (!m_bGapRefilled && m_nGapFillerMs >= kMinGapFillerMs &&
      aheadMs >= m_nSettledFill + kBlock / 8 + kMinGapFillerMs)
    m_bGapRefilled = true;
  // Never below what the filler tops up to: a speaker drained by a slow
  // sender before the gap stays refilled.
  const uint32_t targetMs = std::max(m_nGapBaseMs, SettledFillMs(now) + kBlock / 8);
  // Once begun it goes on down to the target itself.
  if (!m_bGapRefilled || aheadMs <= targetMs || (!m_bGivingBack && aheadMs < targetMs + kGiveBackSlackMs))
    return 0;
  m_bGivingBack = true;
  return std::min(m_nGapFillerMs, aheadMs - targetMs);
}

void CQorAudioManager::CAudioDevice::GaveBackGapFiller(uint32_t samples, uint64_t now) {
  if (!m_bGapRefilled || !GivingBackGapFiller(now))
    return;
  // Counted to the sample: cuts of a pitch period are no whole milliseconds.
  m_nGapGivenSamples += samples;
  const uint32_t ms = m_nGapGivenSamples / 8;
  m_nGapGivenSamples %= 8;
  m_nGapFillerMs -= std::min(m_nGapFillerMs, ms);
}

void CQorAudioManager::CAudioDevice::NoteLateAudio(uint32_t aheadMs, uint64_t now) {
  if (m_nOnTrialMs == 0)
    return;
  // A burst two blocks above the filler's top-up: the gap's audio came late.
  if (aheadMs >= m_nSettledFill + kBlock / 8 + kMinGapFillerMs) {
    m_nOnTrialMs = 0;
    return;
  }
  if (now <= m_nLastFillerTick + kLateAudioWithinMs)
    return;
  // Resumed at its pace: a pause. Unless the level has moved since.
  if (m_nLastPanicChange == m_nTrialAt) {
    m_nPanicLevel -= std::min(m_nOnTrialMs, m_nPanicLevel);
    m_nLastPanicChange = m_nChangeBeforeTrial;
  }
  m_nOnTrialMs = 0;
}

uint32_t CQorAudioManager::CAudioDevice::SettledFillMs(uint64_t now) const {
  if (m_nFirstSettledFill != 0 && now - m_nLastFillerTick > kSettledForgetMs)
    return std::min(m_nFirstSettledFill, m_nSettledFill);
  return std::max(std::min(m_nSettledFill, m_nPanicLevel), std::min(m_nFirstSettledFill, m_nSettledFill));
}

uint32_t CQorAudioManager::CAudioDevice::QueuedPlaybackSamples() const {
  uint32_t n = 0;
  for (WAVEHDR *h : m_tPlayQueue)
    n += h->dwBufferLength / 2;
  return n;
}

void CQorAudioManager::CAudioDevice::RecordingTick(uint64_t now) {
  if (!m_bRunning || m_bRingOnly)
    return;
  const TQorWaveApi &api = QorWaveApi();
  bool inConference = m_pOwner->IsFocusLineInConference();
  while (!m_tCaptureQueue.empty() && (m_tCaptureQueue.front()->dwFlags.load() & WHDR_DONE)) {
    WAVEHDR *h = m_tCaptureQueue.front();
    m_tCaptureQueue.pop_front();
    short *buffer = reinterpret_cast<short *>(h->dwUser);
    // Only what the device filled is audio: a buffer handed back empty or
    // short is no block of silence.
    const uint32_t recorded = std::min<uint32_t>(h->dwBytesRecorded / 2, kBlock);
    if (h->dwFlags.load() & WHDR_PREPARED)
      api.inUnprepareHeader(m_hIn, h, kHeaderSize);
    delete h;
    if (m_tCaptureConvert.rate == 8000) {
      if (recorded == kBlock && m_tCapturePending.empty()) {
        m_pOwner->CaptureBlock(buffer, inConference);
        continue;
      }
      m_tCapturePending.insert(m_tCapturePending.end(), buffer, buffer + recorded);
      delete[] buffer;
      while (m_tCapturePending.size() >= kBlock) {
        short *block = new (std::nothrow) short[kBlock];
        if (!block) {
          m_tCapturePending.clear();
          break;
        }
        std::memcpy(block, m_tCapturePending.data(), kBlock * sizeof(short));
        m_tCapturePending.erase(m_tCapturePending.begin(), m_tCapturePending.begin() + kBlock);
        m_pOwner->CaptureBlock(block, inConference);
      }
      continue;
    }
    uint32_t used = 0;
    while (used < recorded) {
      uint32_t consumed = 0;
      m_tCaptureConvert.ConsumeSamples(kBlock, buffer + used, recorded - used, &consumed);
      used += consumed;
      if (m_tCaptureConvert.outCount >= kBlock) {
        uint32_t n = 0;
        m_pOwner->CaptureBlock(m_tCaptureConvert.TakeOutput(&n), inConference);
      } else if (consumed == 0) {
        break;  // out of memory: the rest of this buffer is lost
      }
    }
    delete[] buffer;
  }
  (void)now;
  uint32_t keep = (m_tCaptureConvert.rate / 1000) * 1800 / kBlock;
  while (m_tCaptureQueue.size() < keep) {
    short *buffer = new (std::nothrow) short[kBlock]();
    WAVEHDR *h = buffer ? NewHeader(buffer, kBlock * 2) : nullptr;
    if (!h) {
      delete[] buffer;
      break;
    }
    if (api.inPrepareHeader(m_hIn, h, kHeaderSize) != 0) {
      FreeHeader(h);
      break;
    }
    if (api.inAddBuffer(m_hIn, h, kHeaderSize) != 0) {
      // The layer never took it, so it would never be marked done and would
      // hold up every later buffer: let it go and try again next tick.
      api.inUnprepareHeader(m_hIn, h, kHeaderSize);
      FreeHeader(h);
      break;
    }
    m_tCaptureQueue.push_back(h);
  }
}

bool CQorAudioManager::CAudioDevice::WriteSamples(short *samples, uint32_t count) {
  const TQorWaveApi &api = QorWaveApi();
  WAVEHDR *h = NewHeader(samples, count * 2);
  if (!h) {
    delete[] samples;
    return false;
  }
  if (api.outPrepareHeader(m_hOut, h, kHeaderSize) != 0) {
    FreeHeader(h);
    return false;
  }
  if (api.outWrite(m_hOut, h, kHeaderSize) != 0) {
    // Not queued by the layer: it would never be done, and the queued count
    // would never fall below the fill level again.
    api.outUnprepareHeader(m_hOut, h, kHeaderSize);
    FreeHeader(h);
    return false;
  }
  m_tPlayQueue.push_back(h);
  return true;
}

void CQorAudioManager::CAudioDevice::WriteBlock(short *block, uint32_t count) {
  CQorAudioManager *o = m_pOwner;
  if (o->m_bTalkPushed && o->m_bSilenceSpeakerWhileTalking)
    std::memset(block, 0, count * sizeof(short));
  if (m_bUseSpeakerAgc && m_pSpeakerAgc)
    m_pSpeakerAgc->Process(block, LONG(count));
  if (!m_bRingOnly)
    ApplyVolumePercent(block, count, o->m_nSpeakerVolume);
  if (m_tPlayConvert.rate == 8000) {
    WriteSamples(block, count);
    return;
  }
  uint32_t rate = m_tPlayConvert.rate;
  uint32_t wanted = rate / 1000 + (count / 8) * rate / 1000;
  uint32_t consumed = 0;
  m_tPlayConvert.ConsumeSamples(wanted, block, count, &consumed);
  delete[] block;
  uint32_t n = 0;
  short *out = m_tPlayConvert.TakeOutput(&n);
  if (!out || n == 0) {
    delete[] out;
    return;
  }
  WriteSamples(out, n);
}

// Voice activity detection on 30 ms frames with an adaptive threshold.
#include "media/codecmodule/dspcore.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Input of ProcessSilence; never written.
const int16_t g_pSilenceFrame[260] = {};

// Runs count samples; a detector left running for days must not wrap them.
int32_t AddRun(int32_t run, int32_t n) { return run > INT32_MAX - n ? INT32_MAX : run + n; }

} // namespace

// A rate of 0 is taken as 8000. Every length set here is in samples, since the runs and the
// hang-over are advanced by m_frame samples per frame.
VsVoxCore::VsVoxCore(int32_t hangOver, int32_t level, int32_t rate) {
  if (rate == 0)
    rate = 8000;
  m_hangOver = hangOver;
  // The 64-bit product keeps large rates from overflowing. At 8000 Hz a frame is 30 samples; at
  // 48000 Hz it is 180.
  m_frame = static_cast<int32_t>(static_cast<int64_t>(rate) * 30 / 8000);
  if (m_frame < 1)
    m_frame = 1; // rates below 267 Hz would give empty frames
  // The stride for sampling the average: at 8000 Hz every fifth sample is used, and below 1600 Hz
  // every sample is used.
  m_step = rate / 1600 > 0 ? rate / 1600 : 1;
  m_hangLeft = hangOver;
  // Computes rate*num/den, clamped to [0, INT32_MAX], so a negative rate gives zero lengths. At
  // 8000 Hz the results are: the silence reset at 10000 samples, lowering from 80000 and then
  // every 40000, and raising from 200000 and then every 120000.
  auto scaled = [rate](int64_t num, int64_t den) {
    int64_t v = static_cast<int64_t>(rate) * num / den;
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < 0 ? 0 : v));
  };
  m_silenceReset = scaled(1250, 1000);
  m_lowerStart = scaled(10, 1);
  m_lowerInterval = scaled(5, 1);
  m_raiseStart = scaled(25, 1);
  m_raiseInterval = scaled(15, 1);
  m_floor = level > 0 ? level : 0;
}

void VsVoxCore::FrameDecision(bool &anyVoice) {
  // The change is the frame-to-frame move of the average minus 1% of the average. It is smoothed
  // with alpha 0.9 once the average reaches 100; below that alpha is prevAverage*0.0045, so a
  // previous average of 50 gives 0.225 and quiet input follows the change faster.
  int32_t diff = std::abs(m_average - m_prevAverage);
  int32_t c = diff < m_average / 100 ? 0 : diff - m_average / 100;
  float alpha = m_average >= 100 ? 0.9f : static_cast<float>(m_prevAverage * 0.0045f);
  m_change = static_cast<int32_t>(static_cast<double>(alpha) * m_change +
                                  static_cast<double>(1.0f - alpha) * c);
  m_prevAverage = m_average;
  m_frameFill = 0;
  // With an average of 1000 and a divisor of 100, the change must exceed 10. The divisor adapts
  // between 55 and 125, and a larger divisor makes speech easier to detect.
  int32_t need = m_average / m_divisor;
  if (need < 1)
    need = 1;
  // The user's silence level is a floor: a frame this quiet is never speech,
  // however much its average moves.
  bool voiced = m_change > need && m_average > m_floor;

  // The indicator decays towards 100 on voiced frames and towards 0 otherwise. anyVoice belongs to
  // the caller, so once it is set, every later frame in the same Process call also refills the
  // hang-over.
  m_indicator = voiced ? m_indicator * m_smoothing + 100.0f * (1.0f - m_smoothing)
                       : m_indicator * m_smoothing;
  if (m_indicator > m_threshold)
    anyVoice = true;
  if (anyVoice)
    m_hangLeft = m_hangOver;
  else
    m_hangLeft = m_hangLeft - m_frame > 0 ? m_hangLeft - m_frame : 0;

  if (m_hangLeft > 0) {
    m_silenceRun = 0;
    m_silenceRunAtFall = 0;
    m_voiceRun = AddRun(m_voiceRun, m_frame);
    // After raiseStart samples of voice, and again every raiseInterval samples, detection is made
    // stricter. This raises the threshold and smoothing and lowers the divisor, up to their caps.
    if (m_voiceRun > m_raiseStart && m_voiceRun - m_raiseInterval > m_voiceRunAtRise) {
      m_threshold = m_threshold + 1.0f < 45.0f ? m_threshold + 1.0f : 45.0f;
      m_smoothing = m_smoothing + 0.01f < 0.95f ? m_smoothing + 0.01f : 0.95f;
      m_divisor = m_divisor - 3 > 55 ? m_divisor - 3 : 55;
      m_voiceRunAtRise = m_voiceRun;
    }
  } else {
    m_silenceRun = AddRun(m_silenceRun, m_frame);
    // After a long enough silence, the voice run restarts. After lowerStart samples, and every
    // lowerInterval samples from then on, the limits are eased towards 1, 0.75 and 125.
    if (m_silenceRun > m_silenceReset) {
      m_voiceRun = 0;
      m_voiceRunAtRise = 0;
    }
    if (m_silenceRun > m_lowerStart && m_silenceRun - m_lowerInterval > m_silenceRunAtFall) {
      m_threshold = m_threshold - 1.0f > 1.0f ? m_threshold - 1.0f : 1.0f;
      m_smoothing = m_smoothing - 0.01f > 0.75f ? m_smoothing - 0.01f : 0.75f;
      m_divisor = m_divisor + 3 < 125 ? m_divisor + 3 : 125;
      m_silenceRunAtFall = m_silenceRun;
    }
  }
}

bool VsVoxCore::Process(const int16_t *samples, int32_t count, uint32_t *level) {
  bool anyVoice = false;
  int32_t pos = 0;
  // A null samples pointer processes nothing and only reports the current hang-over state.
  while (samples && pos < count) {
    int32_t take = m_frame - m_frameFill;
    if (take > count - pos)
      take = count - pos;
    // The average is updated only from a frame's first piece. Samples that finish a frame begun in
    // an earlier call add to the fill but not to the average.
    if (m_frameFill == 0) {
      for (int32_t j = 0; j < take; j += m_step) {
        int32_t mag = std::abs(static_cast<int32_t>(samples[pos + j]));
        m_average = static_cast<int32_t>(m_average * 0.99 + mag * 0.01);
      }
    }
    m_frameFill += take;
    pos += take;
    // A partial frame keeps its fill for the next call, and no decision is made for it yet.
    if (m_frameFill < m_frame)
      break;
    FrameDecision(anyVoice);
  }
  if (level)
    *level = static_cast<uint32_t>(m_average);
  return m_hangLeft > 0;
}

bool VsVoxCore::ProcessSilence(int32_t count) {
  bool voice = false;
  while (count > 0) {
    // Chunks of at most 260 samples keep each read inside g_pSilenceFrame. The result is true if
    // any chunk ended in voice.
    int32_t n = count < 260 ? count : 260;
    voice = Process(g_pSilenceFrame, n, nullptr) || voice;
    count -= n;
  }
  return voice;
}

void VsVoxCore::ForceLastWasVoice(bool voice, int32_t samples) {
  // A false value ends the hang-over at once. A true value only ever lengthens it, to at least the
  // given number of samples.
  if (!voice)
    m_hangLeft = 0;
  else if (samples > m_hangLeft)
    m_hangLeft = samples;
}

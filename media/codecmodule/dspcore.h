// The voice activity detector and the loss concealment as plain classes.
// The reference-counted objects of vscodec.h hold one each; the codec layer's
// tests and tools use them directly.
#pragma once

#include <cstdint>

class VsVoxCore {
public:
  // level: average magnitude at or below which a frame never counts as voiced
  // (0 or less: no floor). rate 0 means 8000.
  VsVoxCore(int32_t hangOver, int32_t level, int32_t rate);

  bool Process(const int16_t *samples, int32_t count, uint32_t *level);
  bool ProcessSilence(int32_t count);
  void ForceLastWasVoice(bool voice, int32_t samples);

  // Adaptation state, for diagnostics and tests.
  float Threshold() const { return m_threshold; }
  float Smoothing() const { return m_smoothing; }
  int32_t Divisor() const { return m_divisor; }
  int32_t Average() const { return m_average; }
  int32_t HangOverLeft() const { return m_hangLeft; }

private:
  void FrameDecision(bool &anyVoice);

  int32_t m_hangOver;
  int32_t m_frame;
  int32_t m_step;
  int32_t m_hangLeft;
  int32_t m_frameFill = 0;
  int32_t m_prevAverage = 0;
  int32_t m_average = 0;
  int32_t m_change = 0;
  float m_indicator = 50.0f;
  float m_threshold = 5.0f;
  float m_smoothing = 0.85f;
  int32_t m_silenceReset;
  int32_t m_lowerStart;
  int32_t m_lowerInterval;
  int32_t m_raiseStart;
  int32_t m_raiseInterval;
  int32_t m_silenceRun = 0;
  int32_t m_silenceRunAtFall = 0;
  int32_t m_voiceRun = 0;
  int32_t m_voiceRunAtRise = 0;
  int32_t m_divisor = 150;
  int32_t m_floor;
};

class VsConcealCore {
public:
  VsConcealCore() = default;
  ~VsConcealCore();
  VsConcealCore(const VsConcealCore &) = delete;
  VsConcealCore &operator=(const VsConcealCore &) = delete;

  // False when the rate or length is unusable or the ring cannot be allocated.
  bool Init(int32_t rate, int32_t milliseconds);
  void Cleanup();
  void Process(int16_t *block, uint32_t count);
  void Conceal(int16_t *out, uint32_t count);

  uint32_t Length() const { return m_length; }
  uint32_t Start() const { return m_start; }
  uint32_t Fill() const { return m_fill; }

private:
  uint32_t m_length = 0;
  int32_t m_rate = 0;
  uint32_t m_start = 0;
  uint32_t m_fill = 0;
  int16_t *m_ring = nullptr;
  int16_t m_last = 0;
  bool m_concealed = false;
};

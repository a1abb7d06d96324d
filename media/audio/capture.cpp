// The capture pipeline: one 160-sample block at a time from the microphone
// to the codec manager of the focus line (or of every conference line).

#include "foundation/vssystem.h"
#include "media/codecmodule/hvdi.h"
#include "media/codecmodule/vscodec.h"
#include "media/audio/qoraudiomanager.h"

#include <cstring>
#include <new>

// Skips m_nCalibrateSettle blocks so the level settles, then folds m_nCalibrateMeasure blocks into
// a peak; RequestAudioTest sets these to 60 and 250.
void CQorAudioManager::CalibrationLevel(uint32_t level) {
  if (m_nCalibrateSettle) {
    --m_nCalibrateSettle;
    return;
  }
  if (!m_nCalibrateMeasure)
    return;
  // The first level sets the peak; levels under 500, or under 120% of the peak, raise it to 105%
  // of themselves, so lone spikes are ignored: with peak 1000, level 1100 gives 1155 and 1300
  // leaves 1000.
  if (level > m_nCalibratePeak) {
    if (m_nCalibratePeak == 0)
      m_nCalibratePeak = level;
    else if (level < 500)
      m_nCalibratePeak = level * 105 / 100;
    else if (level < m_nCalibratePeak * 120 / 100)
      m_nCalibratePeak = level * 105 / 100;
  }
  // The counter drops even without a UI; only with one is the peak reported and the test state
  // changed.
  if (--m_nCalibrateMeasure == 0 && m_pUI) {
    m_pUI->NotifyCalibrateAudioComplete(m_nCalibratePeak);
    m_nAudioTest = IQorSIPProtocol::eAudioTestRunDeviceAgain;
  }
}

// Each path hands the block to Encode, keeps it for the microphone test or deletes it.
void CQorAudioManager::CaptureBlock(short *block, bool inConference) {
  CAudioDevice &dev = m_tMain;
  uint64_t now = VsGetClockTick();
  if (dev.m_bUseMicrophoneAgc && dev.m_pMicrophoneAgc)
    dev.m_pMicrophoneAgc->Process(block, kBlock);
  bool talkAllowed = true;
  // After push-to-talk is released, six more blocks still go out before capture counts as
  // silenced.
  if (m_bPushToTalk && !m_bTalkPushed) {
    ++dev.m_nPushToTalkRelease;
    talkAllowed = dev.m_nPushToTalkRelease <= 6;
  }
  bool silenced = m_bMute || dev.m_nCaptureSuppression != 0 || !talkAllowed;
  // Counts down one block at a time, stopping at zero rather than wrapping.
  if (silenced)
    dev.m_nCaptureSuppression -= std::min<uint32_t>(dev.m_nCaptureSuppression, kBlock);
  ApplyVolumePercent(block, kBlock, m_nMicVolume);

  TLineInfo *focus = FocusRecord();
  if (focus && !inConference) {
    // A clip or queued DTMF tone replaces the microphone audio and is sent even when muted;
    // 0xFFFFFFFF marks the clip fully sent, set here because GenerateBlock wraps its position to
    // 0.
    if (focus->clip && focus->sentClipPosition != 0xFFFFFFFFu) {
      ShowTextAdAssociatedWithVoiceAd(focus);
      if (focus->clip->GenerateBlock(&focus->sentClipPosition, block))
        focus->sentClipPosition = 0xFFFFFFFFu;
      silenced = false;
      ReportBeingOrDuringPlayedIfPlayed(focus);
    } else if (!focus->clip && !focus->recordTones.empty()) {
      if (GenerateDTMFTone(focus->recordTones.front(), &focus->recordToneCounter, block))
        focus->recordTones.pop_front();
      silenced = false;
    }
  }
  // Calibration must measure the real microphone, so mute and suppression do not apply.
  if (m_nCalibrateMeasure)
    silenced = false;

  bool voice = false;
  IVsVox *vox = dev.m_pCaptureVox;
  if (silenced) {
    voice = vox ? vox->ProcessSilence(kBlock) : false;
    if (voice || m_bTransmitSilence)
      std::memset(block, 0, kBlock * sizeof(short));
    NotifyRecordLevel(0, now);
  } else {
    DWORD level = 0;
    voice = vox ? vox->Process(block, kBlock, &level) : true;
    if (m_nCalibrateSettle || m_nCalibrateMeasure)
      CalibrationLevel(level);
    NotifyRecordLevel(level, now);
  }
  bool silent = !voice;

  // With no lines the block itself is kept; otherwise a copy is, and the block still goes to the
  // lines.
  if (m_bAudioTestRunning && m_bMicTestRecording) {
    if (m_tLines.empty()) {
      m_tRecordedTest.push_back(block);
      return;
    }
    short *copy = new (std::nothrow) short[kBlock];
    if (copy) {
      std::memcpy(copy, block, kBlock * sizeof(short));
      m_tRecordedTest.push_back(copy);
    }
  }
  if (m_tLines.empty()) {
    delete[] block;
    return;
  }

  if (!inConference) {
    bool send = m_nFocus != kNoLine && (!silent || m_bTransmitSilence);
    if (!focus) {
      delete[] block;
      return;
    }
    // Session progress sends zeros in place of the microphone; the silent samples counted since
    // the last Encode go with it and restart.
    if (focus->state == IQorSIPProtocol::eConnected || focus->state == IQorSIPProtocol::eTryingSessionProgress) {
      if (focus->state == IQorSIPProtocol::eTryingSessionProgress)
        std::memset(block, 0, kBlock * sizeof(short));
      if (send && m_pCodec) {
        m_pCodec->Encode(focus->line, block, kBlock, focus->silentSamples);
        focus->silentSamples = 0;
        return;
      }
    }
    focus->silentSamples += kBlock;
    delete[] block;
    return;
  }

  for (auto &line : m_tLines) {
    if (!line->inConference)
      continue;
    // Every conference line gets its own zeroed copy; the other parties' audio queued by the
    // conference playback path is mixed in and makes it non-silent.
    short *copy = new (std::nothrow) short[kBlock]();
    if (!copy)
      continue;
    bool copySilent = silent;
    if (!silent)
      std::memcpy(copy, block, kBlock * sizeof(short));
    if (!line->conferenceSend.empty()) {
      short *mix = line->conferenceSend.front();
      line->conferenceSend.pop_front();
      VsMixTwoSampleBlocks(copy, copy, mix, kBlock);
      delete[] mix;
      copySilent = false;
    }
    if (copySilent) {
      DWORD level = 0;
      bool lineVoice = line->pMicVox ? line->pMicVox->Process(copy, kBlock, &level) : false;
      if (!lineVoice && !m_bTransmitSilence) {
        line->silentSamples += kBlock;
        delete[] copy;
        continue;
      }
    }
    if (m_pCodec) {
      m_pCodec->Encode(line->line, copy, kBlock, line->silentSamples);
      line->silentSamples = 0;
    } else {
      delete[] copy;
    }
  }
  delete[] block;
}

HRESULT CQorAudioManager::RecordTone(uint32_t line, IQorSIPProtocol::ESIPDTMFTones tone) {
  if (m_bShuttingDown || IsFocusLineInConference() || line != m_nFocus)
    return S_OK;
  if (TLineInfo *info = FindLine(line))
    info->recordTones.push_back(tone);
  return S_OK;
}

// The playback path: what the speaker plays each tick, received audio per
// line, tones by line state, and the conference mix.

#include "foundation/vssystem.h"
#include "media/audio/playbackclock.h"
#include "media/audio/shorten.h"
#include "media/codecmodule/hvdi.h"
#include "media/codecmodule/vscodec.h"
#include "media/audio/qoraudiomanager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<uint64_t> g_nPlaySequence{0};
std::atomic<TQorPlaybackClock> g_pfnPlaybackClock{nullptr};

bool IsIncoming(int32_t state) {
  return state >= IQorSIPProtocol::eIncomingStartingRTP && state <= IQorSIPProtocol::eIncomingRinging;
}

}  // namespace

void QorSetPlaybackClock(TQorPlaybackClock clock) { g_pfnPlaybackClock.store(clock); }

uint64_t QorPlaybackNow() {
  TQorPlaybackClock clock = g_pfnPlaybackClock.load();
  return clock ? clock() : VsGetClockTick();
}

short *CQorAudioManager::NewBlock() { return new (std::nothrow) short[kBlock](); }

HRESULT CQorAudioManager::Play(uint32_t line, short *samples, uint32_t count) {
  TLineInfo *info = m_bShuttingDown ? nullptr : FindLine(line);
  if (!info || count == 0 || (!samples && !m_bUseConcealment)) {
    delete[] samples;
    return S_OK;
  }
  uint64_t sequence = g_nPlaySequence.fetch_add(1) + 1;
  bool heard = IsFocusLineInConference() ? info->inConference : line == m_nFocus;
  // Samples missing before a packet (a pause the sender did not send, or
  // lost packets) whose time filler has already played: concealing them now
  // would only add their length to the delay.
  if (!samples && heard && !IsFocusLineInConference() && m_tMain.m_bRunning && m_tMain.m_bFillingGap)
    heard = false;
  if (!heard) {
    delete[] samples;
    return S_OK;
  }
  uint64_t now = QorPlaybackNow();
  bool voice = true;
  if (samples) {
    // The detector only measures the level here: it reads a steady tone as
    // silence after a while, and ringback, hold music or prompts must play.
    DWORD level = 0;
    if (info->pSpeakerVox)
      voice = info->pSpeakerVox->Process(samples, LONG(count), &level);
    NotifyPlayLevel(level, now);
    NoteSpeechLevel(info, samples, count);
  }
  info->playQueue.push_back(TQueued{sequence, samples, count, 0, voice});
  ShortenWaitingAudio(info, now);
  m_tMain.PlayingTick(now, false);
  // After a stall the burst that follows is played from its newest part:
  // only the oldest excess goes, down to the ideal fill. What the speaker
  // already holds counts toward that fill, so the delay after a trim is the
  // ideal one and not the ideal one twice over.
  if (info->QueuedSamples() > kMaxQueuedSamples) {
    uint32_t perMs = std::max<uint32_t>(m_tMain.PerMs(), 1);
    uint32_t deviceMs = m_tMain.m_bRunning ? m_tMain.QueuedPlaybackSamples() / perMs : 0;
    uint32_t keepMs = m_nIdealFill > deviceMs ? m_nIdealFill - deviceMs : 0;
    uint32_t keep = std::min<uint32_t>(keepMs * 8, kMaxQueuedSamples);
    uint32_t queued = info->QueuedSamples();
    while (queued > keep && !info->playQueue.empty()) {
      TQueued &q = info->playQueue.front();
      uint32_t left = q.count - q.offset;
      uint32_t drop = std::min(left, queued - keep);
      if (drop == left) {
        delete[] q.samples;
        info->playQueue.pop_front();
      } else {
        q.offset += drop;
      }
      queued -= drop;
    }
  }
  return S_OK;
}

// Received audio that keeps waiting while the speaker holds the ideal fill
// is delay the call does not need: a sender whose clock runs fast, filler
// played through a stall ahead of audio that then came in a burst, or a
// jitter buffer that has grown shallower. So is a speaker that, even as the
// latest packet arrives, holds more than the level it settled at (the panic
// level its filler tops up to): what a burst or a shrinking jitter buffer
// adds would otherwise stay there for the rest of the call, as the speaker
// is only kept below the ideal fill. Once either has lasted half a second
// it is given back; after a gap whose late audio came in on top of its
// filler, at once, down to the fill before the gap and never more than the
// filler's length. Quiet stretches go first, as they arrive; only when none
// has come for a while is speech shortened, a pitch period at a time with
// a cross-fade, by at most a quarter of what plays, and only down to a
// little more than the ear can tell: the rest waits for a pause and goes
// there in one cut, not in many small steps, unless none comes for seconds.
void CQorAudioManager::ShortenWaitingAudio(TLineInfo *info, uint64_t now) {
  // Measured before the newest block goes to the speaker, so that a trim
  // takes from it. One block waiting behind a full speaker, besides the
  // newest, is the normal beat of arrivals against ticks; two for half a
  // second are delay. The speaker may hold a little more than its settled
  // level besides the newest block.
  const uint32_t waiting = info->QueuedSamples();
  uint32_t excessMs = waiting >= 3 * kBlock ? (waiting - 2 * kBlock) / 8 : 0;
  bool gap = false;
  if (m_tMain.m_bRunning && !IsFocusLineInConference()) {
    m_tMain.CleanHeaders(true, false);
    const uint32_t perMs = std::max<uint32_t>(m_tMain.PerMs(), 1);
    const uint32_t aheadMs = m_tMain.QueuedPlaybackSamples() / perMs + waiting / 8;
    const uint32_t settledMs = std::min(m_tMain.SettledFillMs(now), m_nIdealFill);
    const uint32_t highMs = settledMs + kBlock / 8 + kSettledSlackMs;
    m_tMain.NoteLateAudio(aheadMs, now);
    const uint32_t gapMs = m_tMain.GapFillerToGiveBackMs(aheadMs, now);
    if (gapMs > 0) {
      gap = true;
      excessMs = std::max(excessMs, gapMs);
    } else if (settledMs > 0 && aheadMs >= highMs) {
      // Down to just below the level, as a step of 10 ms would leave it.
      excessMs = std::max(excessMs, aheadMs - highMs + 10);
    }
    m_tMain.NoteArrivalFill(aheadMs, now);
  }
  // The speaker drains in whole blocks, so the fill seen by one arrival is
  // up to a block high: speech is cut only for the least excess of the
  // last few.
  info->recentExcessMs[info->recentExcessAt++ % TLineInfo::kRecentExcess] = excessMs;
  if (excessMs == 0) {
    info->waitingSince = 0;
    info->speechAllowance = 0;
    return;
  }
  const uint32_t steadyMs =
      *std::min_element(info->recentExcessMs, info->recentExcessMs + TLineInfo::kRecentExcess);
  if (info->waitingSince == 0)
    info->waitingSince = now;
  const uint64_t waited = now - info->waitingSince;
  if (!gap && waited <= kTrimWaitingAfterMs)
    return;
  // A gap's filler is known to be delay and goes as fast as quiet comes;
  // other excess 10 ms an arrival, so jitter is not mistaken for it.
  const uint32_t budget = gap ? excessMs * 8 : std::min(excessMs, 10u) * 8;
  // A few milliseconds are not worth a cut of their own.
  uint32_t removed = excessMs >= kGiveBackSlackMs ? ShortenQueued(info, budget, false) : 0;
  info->discardedQuiet += removed;
  // What is left for a pause is cut in speech too once none has come for
  // long: audio that never pauses (music, noise) gets no other chance.
  const uint64_t speechAfter = kSpeechTrimAfterMs + (gap ? 0 : kTrimWaitingAfterMs);
  const uint32_t floorMs = waited > speechAfter + kNoPauseMs ? kGiveBackSlackMs : kSpeechTrimAboveMs;
  if (removed == 0 && steadyMs > floorMs && waited > speechAfter) {
    info->speechAllowance = std::min<int32_t>(info->speechAllowance + int32_t(kBlock / kSpeechShare),
                                              int32_t(shorten::kMaxLag));
    const uint32_t speechBudget = std::min(budget, (steadyMs - floorMs) * 8);
    if (info->speechAllowance >= int32_t(shorten::kMinLag)) {
      removed = ShortenQueued(info, std::min(speechBudget, uint32_t(info->speechAllowance)), true);
      info->speechAllowance -= int32_t(removed);
      info->discardedSpeech += removed;
    }
  }
  if (removed > 0)
    m_tMain.GaveBackGapFiller(removed, now);
}

void CQorAudioManager::NoteSpeechLevel(TLineInfo *info, const short *samples, uint32_t count) {
  for (uint32_t at = 0; at + shorten::kChunk <= count; at += shorten::kChunk) {
    const uint32_t rms = shorten::Rms(samples + at, shorten::kChunk);
    // Falls by a third in a second of quiet.
    info->speechLevel = std::max(rms, info->speechLevel - info->speechLevel / 256);
  }
}

uint32_t CQorAudioManager::ShortenQueued(TLineInfo *info, uint32_t budget, bool speech) {
  // The oldest queued audio in one span, up to lost audio (it has no samples).
  constexpr uint32_t kSpan = 6 * kBlock;
  short x[kSpan];
  bool voice[kSpan];
  uint32_t n = 0;
  for (const TQueued &q : info->playQueue) {
    if (!q.samples || n == kSpan)
      break;
    const uint32_t take = std::min(q.count - q.offset, kSpan - n);
    std::memcpy(x + n, q.samples + q.offset, take * sizeof(short));
    std::fill(voice + n, voice + n + take, q.voice);
    n += take;
  }
  const uint32_t span = n;
  uint32_t removed = 0;
  if (!speech) {
    // Runs of quiet 10 ms chunks, oldest first; each keeps its edges.
    auto quiet = [&](uint32_t at) {
      const uint32_t rms = shorten::Rms(x + at, shorten::kChunk);
      const uint32_t level = info->speechLevel;
      return rms <= kQuietRms || uint64_t(rms) * kQuietRatio <= level ||
             (!voice[at] && uint64_t(rms) * kQuietRatioNoVoice <= level);
    };
    struct Cut {
      uint32_t at, count;
    } cuts[kSpan / shorten::kChunk];
    size_t ncuts = 0;
    for (uint32_t c = 0; c + shorten::kChunk <= span && removed < budget;) {
      if (!quiet(c)) {
        c += shorten::kChunk;
        continue;
      }
      uint32_t end = c;
      while (end + shorten::kChunk <= span && quiet(end))
        end += shorten::kChunk;
      const uint32_t edges = shorten::kQuietLead + shorten::kQuietFade;
      const uint32_t r = std::min(end - c > edges ? end - c - edges : 0, budget - removed);
      if (r > 0) {
        cuts[ncuts++] = {c + shorten::kQuietLead, r};
        removed += r;
      }
      c = end;
    }
    // Latest first, so the earlier places stay where they were found.
    while (ncuts > 0) {
      const Cut &cut = cuts[--ncuts];
      n = shorten::Splice(x, n, cut.at, cut.count, shorten::kQuietFade);
    }
  } else {
    // A short queue narrows the lags sought, not the cross-fade: a short
    // fade over a lag that does not line up leaves a step.
    const uint32_t fade = std::min(shorten::kSpeechFade, n > shorten::kMinLag ? n - shorten::kMinLag : 0);
    const uint32_t fadeUsed = std::max(fade, shorten::kMinSpeechFade);
    const uint32_t maxLag = std::min({shorten::kMaxLag, budget, n > fadeUsed ? n - fadeUsed : 0});
    if (maxLag >= shorten::kMinLag) {
      double match = 0, beyond = 0;
      const uint32_t lag = shorten::BestLag(x, n, shorten::kMinLag, maxLag, fadeUsed, &match);
      // Sides out of phase dip where they are cross-faded. Where the voice's
      // period lies beyond what may go now, wait until it may; where it has
      // none (noise), any lag is as good.
      if (match < shorten::kMinSpeechMatch && maxLag < shorten::kMaxLag)
        shorten::BestLag(x, n, maxLag + 1, shorten::kMaxLag, fadeUsed, &beyond);
      if (lag > 0 && (match >= shorten::kMinSpeechMatch || beyond < shorten::kMinSpeechMatch)) {
        n = shorten::Splice(x, n, 0, lag, fadeUsed);
        removed = lag;
      }
    }
  }
  if (removed == 0)
    return 0;
  short *merged = new (std::nothrow) short[n];
  if (!merged)
    return 0;
  std::memcpy(merged, x, n * sizeof(short));
  const uint64_t sequence = info->playQueue.front().sequence;
  const bool firstVoice = info->playQueue.front().voice;
  for (uint32_t used = 0; used < span;) {
    TQueued &q = info->playQueue.front();
    const uint32_t left = q.count - q.offset;
    if (left <= span - used) {
      used += left;
      delete[] q.samples;
      info->playQueue.pop_front();
    } else {
      q.offset += span - used;
      used = span;
    }
  }
  info->playQueue.push_front(TQueued{sequence, merged, n, 0, firstVoice});
  return removed;
}

HRESULT CQorAudioManager::PlayTone(uint32_t line, IQorSIPProtocol::ESIPDTMFTones tone, bool suppress) {
  if (m_bShuttingDown || IsFocusLineInConference() || line != m_nFocus)
    return S_OK;
  TLineInfo *info = FindLine(line);
  if (!info)
    return S_OK;
  info->playTones.push_back(tone);
  if (suppress) {
    m_tMain.m_nCaptureSuppression = 14400;
    m_tRing.m_nCaptureSuppression = 14400;
  }
  return S_OK;
}

void CQorAudioManager::CAudioDevice::PlayingTick(uint64_t now, bool forced) {
  if (!m_bRunning)
    return;
  CQorAudioManager *o = m_pOwner;
  CleanHeaders(true, false);
  uint32_t queued = QueuedPlaybackSamples();
  uint32_t perMs = PerMs();
  // While received audio is the newest, filler waits until the speaker
  // nearly runs dry (below), so every gap in arrivals brings the fill this
  // low. If the gap's audio then comes late, on top of the filler, it was
  // an underrun; if it resumes at its pace, it was a pause the sender did
  // not send, and the rise is taken back (NoteLateAudio), or each pause
  // would add to the delay for good.
  if (queued <= perMs * o->m_nIncreasePanicBelow && !forced) {
    const bool gapOnly = m_bContentNewest && queued > perMs * kNearlyDryMs && m_nLastArrival != 0 &&
                         now > m_nLastArrival + kArrivalGapMs;
    if (gapOnly) {
      if (m_nOnTrialMs == 0)
        m_nChangeBeforeTrial = m_nLastPanicChange;
      m_nOnTrialMs += 10;
      m_nTrialAt = now;
    }
    m_nPanicLevel += 10;
    m_nLastPanicChange = now;
  } else if (now - m_nLastPanicChange > o->m_nPanicShorten) {
    m_nPanicLevel = m_nPanicLevel >= 10 ? m_nPanicLevel - 10 : 0;
    m_nLastPanicChange = now;
  }
  bool firstPhase = true;
  // While the speaker's newest audio is received audio, a packet a little
  // late is no underrun: the speaker still holds plenty. Filler then waits
  // until the speaker nearly runs dry, or it would be played in the middle
  // of speech and its length added to the delay for good.
  uint32_t fillBelowMs = m_nPanicLevel;
  if (m_bContentNewest)
    fillBelowMs = std::min(fillBelowMs, std::max(o->m_nIncreasePanicBelow, kNearlyDryMs));
  bool belowPanic = queued < perMs * fillBelowMs;
  bool inConference = !m_bRingOnly && o->IsFocusLineInConference();
  uint32_t lastReady = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    uint32_t limit = perMs * (firstPhase ? o->m_nIdealFill : m_nPanicLevel);
    if (queued >= limit)
      return;
    bool fillAllowed = !firstPhase && belowPanic;
    short *block = nullptr;
    if (m_bRingOnly) {
      if (belowPanic && (block = o->NewBlock()) != nullptr) {
        if (o->m_pRingClip) {
          o->m_pRingClip->GenerateBlock(&m_nRingClipPosition, block);
        } else if (o->m_bPlayIncomingRing) {
          o->GenerateRingbackTone(block, this);
        }
      }
    } else if (o->m_bAudioTestRunning) {
      o->GetNextAudioTestPlaybackBlock(fillAllowed, &block, this);
    } else if (o->m_tLines.empty()) {
      if (!firstPhase && belowPanic && (block = o->NewBlock()) != nullptr) {
        if (o->m_pEndClip) {
          if (o->m_nEndClipPosition == 0 && o->m_pPellam)
            o->m_pPellam->NotifyDisplayTextAd(o->m_pEndClip->file);
          if (o->m_pEndClip->GenerateBlock(&o->m_nEndClipPosition, block)) {
            STVoxSoundClip *played = o->m_pEndClip;
            o->ReportPlayed(2, played);
            o->m_pEndClip = nullptr;
            o->ReleaseClipIfUnused(played);
          }
        } else {
          o->GenerateWhiteNoise(block);
        }
      }
    } else if (inConference) {
      o->GetNextConferencePlaybackBlock(fillAllowed, queued < perMs * o->m_nConferencePanicFill, &block, &lastReady);
    } else {
      o->GetNextPlaybackBlock(fillAllowed, &block, this);
    }
    if (!block) {
      if (firstPhase) {
        belowPanic = queued < perMs * fillBelowMs;
        if (belowPanic) {
          firstPhase = false;
          continue;
        }
      }
      return;
    }
    size_t before = m_tPlayQueue.size();
    WriteBlock(block, kBlock);
    if (m_tPlayQueue.size() == before)
      return;  // nothing written: try again next tick
    queued += m_tPlayQueue.back()->dwBufferLength / 2;
    if (!firstPhase) {
      m_nSettledFill = m_nPanicLevel;
      m_nLastFillerTick = now;
      if (m_nFirstSettledFill == 0)
        m_nFirstSettledFill = m_nPanicLevel;
      if ((m_bContentNewest || m_bFillingGap) && !m_bRingOnly)
        NoteGapFiller(now);
    } else {
      m_bFillingGap = false;
    }
    m_bContentNewest = firstPhase && !m_bRingOnly && !o->m_tLines.empty();
  }
}

void CQorAudioManager::RingSound(short *block, CAudioDevice *device, uint32_t *clipPosition) {
  if (m_pRingClip)
    m_pRingClip->GenerateBlock(clipPosition, block);
  else if (m_bPlayIncomingRing)
    GenerateRingbackTone(block, device);
  else
    std::memset(block, 0, kBlock * sizeof(short));
}

void CQorAudioManager::FillFromQueue(TLineInfo *info, short *block, bool conceal) {
  uint32_t filled = 0;
  while (filled < kBlock && !info->playQueue.empty()) {
    TQueued &q = info->playQueue.front();
    uint32_t left = q.count - q.offset;
    uint32_t n = std::min(left, kBlock - filled);
    if (q.samples) {
      if (conceal && info->pConcealment)
        info->pConcealment->Process(q.samples + q.offset, n);
      std::memcpy(block + filled, q.samples + q.offset, n * sizeof(short));
    } else if (conceal && info->pConcealment) {
      info->pConcealment->Conceal(block + filled, n);
    } else {
      std::memset(block + filled, 0, n * sizeof(short));
    }
    filled += n;
    q.offset += n;
    if (q.offset >= q.count) {
      delete[] q.samples;
      info->playQueue.pop_front();
    }
  }
}

bool CQorAudioManager::GetNextPlaybackBlock(bool fillAllowed, short **out, CAudioDevice *device) {
  *out = nullptr;
  TLineInfo *focus = FocusRecord();
  short *provisional = nullptr;
  if (focus) {
    if (focus->clip) {
      provisional = NewBlock();
      if (!provisional)
        return false;
      if (focus->localClipPosition != 0xFFFFFFFFu) {
        ShowTextAdAssociatedWithVoiceAd(focus);
        if (focus->clip->GenerateBlock(&focus->localClipPosition, provisional))
          focus->localClipPosition = 0xFFFFFFFFu;
        ReportBeingOrDuringPlayedIfPlayed(focus);
        *out = provisional;
        return true;
      }
    }
    if (!focus->playTones.empty()) {
      if (focus->playToneCounter == 0)
        focus->discardBudget = 16480;
      short *block = provisional ? provisional : NewBlock();
      if (!block)
        return false;
      if (GenerateDTMFTone(focus->playTones.front(), &focus->playToneCounter, block))
        focus->playTones.pop_front();
      while (!focus->playQueue.empty() && focus->discardBudget) {
        TQueued &q = focus->playQueue.front();
        focus->discardBudget -= std::min(q.count - q.offset, focus->discardBudget);
        delete[] q.samples;
        focus->playQueue.pop_front();
      }
      *out = block;
      return true;
    }
    if (focus->QueuedSamples() >= kBlock) {
      short *block = provisional ? provisional : NewBlock();
      if (!block)
        return false;
      FillFromQueue(focus, block, m_bUseConcealment);
      MergeCallWaitingTone(block, kBlock, device);
      *out = block;
      return true;
    }
    if (!fillAllowed) {
      *out = provisional;
      return provisional != nullptr;
    }
    short *block = provisional ? provisional : NewBlock();
    if (!block)
      return false;
    *out = block;
    switch (focus->state) {
      case IQorSIPProtocol::eDialTone:
        GenerateTableTone(m_tDial, block, &device->m_nPhase);
        return true;
      case IQorSIPProtocol::eIncomingStartingRTP:
      case IQorSIPProtocol::eIncomingRTPReady:
      case IQorSIPProtocol::eIncomingRinging:
        RingSound(block, device, &m_nRingClipMainPosition);
        return true;
      case IQorSIPProtocol::eRinging:
        if (m_bPlayOutgoingRing)
          GenerateRingbackTone(block, device);
        else
          std::memset(block, 0, kBlock * sizeof(short));
        return true;
      case IQorSIPProtocol::eConnected:
        if (focus->selvaneMode == 1 || focus->selvaneMode == 2) {
          GenerateSampleLoopBlock(focus->selvaneMode == 1 ? m_tEngaged : m_tDisengaged, block, device);
          return true;
        }
        break;
      case IQorSIPProtocol::ePlacingOnHold:
      case IQorSIPProtocol::eCallOnHold:
        GenerateCallWaitingTone(block, device);
        return true;
      case IQorSIPProtocol::eBusy:
      case IQorSIPProtocol::eIgnored:
        GenerateBusyTone(block, device);
        return true;
      case IQorSIPProtocol::eReorder:
        GenerateReorderTone(block, device);
        return true;
      default:
        break;
    }
  } else if (!fillAllowed) {
    return false;
  }
  short *block = *out ? *out : NewBlock();
  if (!block)
    return false;
  *out = block;
  bool anyIncoming = false, allIncoming = true;
  for (auto &line : m_tLines) {
    bool incoming = IsIncoming(line->state);
    anyIncoming |= incoming;
    allIncoming &= incoming;
  }
  if (anyIncoming && !allIncoming)
    GenerateCallWaitingTone(block, device);
  else if (anyIncoming)
    RingSound(block, device, &m_nRingClipMainPosition);
  else
    GenerateWhiteNoise(block);
  return true;
}

void CQorAudioManager::MergeCallWaitingTone(short *block, uint32_t count, CAudioDevice *device) {
  bool anyIncoming = false, allIncoming = true;
  for (auto &line : m_tLines) {
    bool incoming = IsIncoming(line->state);
    anyIncoming |= incoming;
    allIncoming &= incoming;
  }
  if (!anyIncoming)
    return;
  short tone[kBlock];
  if (!allIncoming)
    GenerateCallWaitingTone(tone, device);
  else if (m_bPlayIncomingRing)
    GenerateRingbackTone(tone, device);
  else
    return;
  VsMixTwoSampleBlocks(block, block, tone, std::min(count, kBlock));
}

bool CQorAudioManager::GetNextConferencePlaybackBlock(bool fillAllowed, bool belowConferencePanic, short **out,
                                                      uint32_t *lastReady) {
  *out = nullptr;
  uint32_t total = 0, ready = 0;
  for (auto &line : m_tLines) {
    if (!line->inConference)
      continue;
    ++total;
    line->conferenceReady = line->QueuedSamples() >= kBlock;
    ready += line->conferenceReady ? 1 : 0;
  }
  if (ready == 0) {
    if (fillAllowed)
      *out = NewBlock();
    return *out != nullptr;
  }
  if (ready < total) {
    if (!fillAllowed && !belowConferencePanic)
      return false;
    if (*lastReady == 0)
      *lastReady = ready;
    if (*lastReady != ready) {
      if (!fillAllowed)
        return false;
      *lastReady = ready;
    }
  }
  for (auto &line : m_tLines) {
    if (!line->inConference || !line->conferenceReady)
      continue;
    std::memset(line->conferenceBlock, 0, sizeof(line->conferenceBlock));
    FillFromQueue(line.get(), line->conferenceBlock, true);
  }
  short *mix = NewBlock();
  if (!mix)
    return false;
  for (auto &line : m_tLines)
    if (line->inConference && line->conferenceReady)
      VsMixTwoSampleBlocks(mix, mix, line->conferenceBlock, kBlock);
  for (auto &target : m_tLines) {
    if (!target->inConference)
      continue;
    short *others = nullptr;
    for (auto &line : m_tLines) {
      if (line.get() == target.get() || !line->inConference || !line->conferenceReady)
        continue;
      if (!others && !(others = NewBlock()))
        break;
      VsMixTwoSampleBlocks(others, others, line->conferenceBlock, kBlock);
    }
    if (!others)
      continue;
    // Sent one per captured block: when capture falls behind, the oldest
    // go, so the queue neither grows without end nor delays the others.
    while (target->conferenceSend.size() >= kMaxConferenceSend) {
      delete[] target->conferenceSend.front();
      target->conferenceSend.pop_front();
    }
    target->conferenceSend.push_back(others);
  }
  *out = mix;
  return true;
}

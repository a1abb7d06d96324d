// The wave calls the audio device makes, through one table, so a test can
// refuse a single call (a queued capture buffer, a playback write) without a
// sound card that misbehaves on cue.
#pragma once

#include "portability/wave.h"

struct TQorWaveApi {
  UINT (*inGetNumDevs)();
  UINT (*outGetNumDevs)();
  MMRESULT (*inOpen)(HWAVEIN *, UINT, const tWAVEFORMATEX *, DWORD_PTR, DWORD_PTR, DWORD);
  MMRESULT (*outOpen)(HWAVEOUT *, UINT, const tWAVEFORMATEX *, DWORD_PTR, DWORD_PTR, DWORD);
  MMRESULT (*inPrepareHeader)(HWAVEIN, WAVEHDR *, UINT);
  MMRESULT (*outPrepareHeader)(HWAVEOUT, WAVEHDR *, UINT);
  MMRESULT (*inUnprepareHeader)(HWAVEIN, WAVEHDR *, UINT);
  MMRESULT (*outUnprepareHeader)(HWAVEOUT, WAVEHDR *, UINT);
  MMRESULT (*inAddBuffer)(HWAVEIN, WAVEHDR *, UINT);
  MMRESULT (*inStart)(HWAVEIN);
  MMRESULT (*outWrite)(HWAVEOUT, WAVEHDR *, UINT);
  MMRESULT (*outPause)(HWAVEOUT);
  MMRESULT (*outRestart)(HWAVEOUT);
  MMRESULT (*inReset)(HWAVEIN);
  MMRESULT (*outReset)(HWAVEOUT);
  MMRESULT (*inClose)(HWAVEIN);
  MMRESULT (*outClose)(HWAVEOUT);
};

// The table in use (the wave layer's own calls unless replaced).
TQorWaveApi &QorWaveApi();
// The wave layer's own calls.
const TQorWaveApi &QorWaveLayerApi();

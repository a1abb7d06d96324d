// Parameter coders inside the LPC and OpenLPC cores, open to their tests.
#pragma once

// LPC 4.8: period byte of a voiced period (1..255) and gain byte.
int LpcPeriodCode(float period);
int LpcGainCode(float gain);
// OpenLPC: period byte (0 for no period, else 1..255) and the code of
// reflection coefficient index (0..9) with its width.
int OpenLpcPeriodCode(float period);
int OpenLpcQuantise(float k, int index);
float OpenLpcDequantise(int code, int index);
// LPC-10: the encoder's voicing smoother. voibuf holds the half-frame
// decisions (0/1) of four frames, oldest first: the frame before the output
// frame P, P, the next frame 1F and the newest 2F; it changes only P and 1F.
// voice holds the discriminant values of P and 1F, ot whether an onset lies
// between P and 1F and none after.
void Lpc10SmoothVoicing(int voibuf[4][2], const float voice[2][2], bool ot);

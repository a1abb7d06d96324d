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

/*
 * Describes each codec id by name and text, and looks rows up by id or by exact name, falling back
 * to the final invalid Unknown row. It also ranks ids by bit rate. VsGetNextCodecType walks that
 * ranking, starting and ending at the sentinel 0xFFFF, and VsIsSecondCodecHigherBandwidth compares
 * two ids by it. Ids missing from the ranking, such as GSM's 3, end a walk and count as higher
 * when passed second.
 */
#include "media/codecmodule/hvdi.h"

#include <cstring>

const TCodecType VsCodecTypeTable[13] = {
    {"u-law", 5, "G.711 u-law 64 Kbps codec", 1},
    {"a-law", 11, "G.711 a-law 64 Kbps codec", 1},
    {"lpc-10", 1, "LPC-10 2.4 Kbps codec", 1},
    {"lpc", 2, "LPC 4.8 Kbps codec", 1},
    {"Gsm", 3, "GSM 13.2 Kbps codec", 1},
    {"adpcm", 4, "Intel/DVI ADPCM 32 Kbps codec", 1},
    {"G.711", 5, "G.711 u-law 64 Kbps codec", 1},
    {"OpenLPC 1.4", 6, "OpenLPC 1.4 Kbps codec", 1},
    {"OpenLPC 1.8", 7, "OpenLPC 1.8 Kbps codec", 1},
    {"CELP 4.5", 8, "CELP 4.5 Kbps codec", 1},
    {"CELP 3.0", 9, "CELP 3.0 Kbps codec", 1},
    {"CELP 2.3", 10, "CELP 2.3 Kbps codec", 1},
    {"Unknown", 0, "Unknown", 0},
};

namespace {

const TCodecType &Unknown() { return VsCodecTypeTable[12]; }

// Codec ids from the lowest to the highest bit rate (GSM is not ranked).
const uint32_t kBandwidthOrder[] = {6, 7, 10, 1, 9, 8, 2, 4, 11, 5};
const int kOrderLength = sizeof(kBandwidthOrder) / sizeof(kBandwidthOrder[0]);

// Linear search; -1 for any id not ranked, such as 0 or 3.
int OrderIndex(uint32_t id) {
  for (int i = 0; i < kOrderLength; ++i)
    if (kBandwidthOrder[i] == id)
      return i;
  return -1;
}

} // namespace

const TCodecType &VsGetCodecInfo(uint32_t id) {
  if (id == 5)
    return VsCodecTypeTable[0];
  for (const TCodecType &row : VsCodecTypeTable)
    if (row.valid && row.id == id)
      return row;
  return Unknown();
}

const TCodecType &VsGetCodecInfo(const char *name) {
  if (name)
    for (const TCodecType &row : VsCodecTypeTable)
      if (std::strcmp(row.name, name) == 0)
        return row;
  return Unknown();
}

// Example: 11 moves to 5, while 5 (the last ranked id) or any unranked id moves to 0xFFFF.
void VsGetNextCodecType(uint32_t &id) {
  if (id == 0xFFFF) {
    id = kBandwidthOrder[0];
    return;
  }
  int i = OrderIndex(id);
  if (i < 0 || i + 1 >= kOrderLength)
    id = 0xFFFF;
  else
    id = kBandwidthOrder[i + 1];
}

// True when second ranks above first or is not ranked at all, but false whenever first is 5,
// 0xFFFF or unranked: 6 then 7 gives true, 7 then 6 gives false.
bool VsIsSecondCodecHigherBandwidth(uint32_t first, uint32_t second) {
  if (first == 0xFFFF || second == 0xFFFF || first == 5)
    return false;
  int a = OrderIndex(first);
  if (a < 0)
    return false;
  int b = OrderIndex(second);
  return b < 0 || b > a;
}

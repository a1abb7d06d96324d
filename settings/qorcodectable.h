// The list of voice codecs the phone offers, read from the settings: payload
// numbers, RTP map names, frame sizes, preference order and dial-prefix rules,
// and the map from the codec module's internal numbers back to list positions.
#pragma once

#include "foundation/vsstring.h"
#include "portability/win32types.h"

#include <map>

class CQorCodecTable {
 public:
  // What the internal-number lookups answer for a codec that is not there.
  static constexpr DWORD kAbsent = 4294967295u;

  CQorCodecTable() {}

  // Counts the consecutive non-empty entries codec1, codec2, ... once and fills
  // both maps; a count of 0 is counted again on the next call.
  DWORD GetTotalCodecs();
  bool GetCodecEnabled(DWORD i);
  DWORD GetCodecOrder(DWORD i);
  DWORD GetCodecMagicNumber(DWORD i);
  CVsString GetCodecRTPMap(DWORD i);
  DWORD GetCodecSamplesPerFrame(DWORD i);
  DWORD GetCodecDTMFSamplesPerFrame(DWORD i);
  // Straight from the settings.
  DWORD GetActualCodecInternalMagicNumber(DWORD i);
  // From the counted map; kAbsent for a codec number outside the list (0 is
  // g711u's internal number, so it cannot mean "none").
  DWORD GetCodecInternalMagicNumber(DWORD i);
  // kAbsent when no listed codec has that internal number.
  DWORD GetCodecNumberFromInternalMagicNumber(DWORD internal);
  CVsString GetCodecDialPrefixesForceOnList(DWORD i);
  CVsString GetCodecDialPrefixesForceOffList(DWORD i);
  // The codec exists and its Enabled key is not permanent.
  bool GetCodecAllowEnable(DWORD i);
  // Stores the choice in the registry.
  void SetCodec(DWORD i, bool enabled);
  DWORD GetCodecDWORD(DWORD i, const char *entry);
  CVsString GetCodecString(DWORD i, const char *entry);

  // The section naming codec number i, empty when there is none.
  static CVsString GetCodecSection(DWORD i);

 private:
  void CountLocked();

  DWORD m_nCount = 0;
  std::map<DWORD, DWORD> m_toInternal;
  std::map<DWORD, DWORD> m_fromInternal;
};

// INI parser on arbitrary text. Invariants: every key has a section part; a
// second parse of the same text gives the same map; a permanent key keeps its
// value against a later text unless permanence is overridden.
#include "settings/qorini.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static void Check(bool ok) {
  if (!ok)
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  CQorIniMap a(true, 101), b(true, 101);
  QorParseIniFile(text.c_str(), a, true, false);
  QorParseIniFile(text.c_str(), b, true, false);
  Check(a.GetCount() == b.GetCount());
  for (TVsStrick_VS_POS pa = a.GetHeadPosition(), pb = b.GetHeadPosition(); pa && pb;
       pa = a.GetNextPosition(pa), pb = b.GetNextPosition(pb)) {
    Check(a.GetKeyAt(pa) == b.GetKeyAt(pb));
    Check(a.GetValueAt(pa) == b.GetValueAt(pb));
    Check(a.GetKeyAt(pa).Find(':') >= 0);
  }
  // The same text again over a map that holds markers.
  CQorIniMap locked(true, 101);
  QorParseIniFile("[s]\nK=kept\n[permanent]\ns:K=1\n", locked, true, false);
  QorParseIniFile(text.c_str(), locked, false, false);
  const CVsString *v = locked.LookupPtr(CVsString("s:K"));
  Check(v && *v == "kept");
  QorParseIniFile(text.c_str(), locked, false, true);
  return 0;
}

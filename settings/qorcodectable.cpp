/*
 * Reads a numbered list of codec sections from the settings store, and the values under each
 * section stored as "section:entry". Codec i is found through the "codecs:codecN" entry with N = i
 * + 1, whose value names its section, and counting stops at the first empty one. The count and the
 * maps between index and internal magic number are built on first need and then kept. Every public
 * call holds the settings store's recursive lock, so calls that nest through GetCodecDWORD can
 * take it again.
 */
#include "settings/qorcodectable.h"

#include "settings/qorsettings.h"

#include <mutex>

namespace {

// Sharing the settings store's lock keeps these reads in step with other settings access; it must
// be recursive because locked methods call GetCodecDWORD, which locks again.
std::recursive_mutex &ModuleLock() { return QorSettingsStore().Lock(); }

// Section "S" and entry "Order" give the key "S:Order".
CVsString Key(const CVsString &section, const char *entry) {
  CVsString key = section;
  key += ":";
  key += entry;
  return key;
}

}  // namespace

CVsString CQorCodecTable::GetCodecSection(DWORD i) {
  // Indices from 0x7FFFFFFF up give an empty section, so the index + 1 below stays in range.
  if (i >= 0x7FFFFFFFu)
    return CVsString();
  CVsString key = "codecs:codec";
  // Index 0 reads "codecs:codec1", index 4 reads "codecs:codec5".
  key += CVsString(static_cast<unsigned long>(i) + 1);
  return QorGetIniString(key, "");
}

void CQorCodecTable::CountLocked() {
  // Once the count is nonzero nothing is rescanned, so codecs added later go unseen; a table with
  // no codecs is rescanned on every call.
  if (m_nCount != 0)
    return;
  DWORD n = 0;
  while (!GetCodecSection(n).IsEmpty())
    ++n;
  m_toInternal.clear();
  m_fromInternal.clear();
  // If two codecs share an internal number, the higher index wins in m_fromInternal.
  for (DWORD i = 0; i < n; ++i) {
    DWORD internal = GetActualCodecInternalMagicNumber(i);
    m_toInternal[i] = internal;
    m_fromInternal[internal] = i;
  }
  m_nCount = n;
}

DWORD CQorCodecTable::GetTotalCodecs() {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CountLocked();
  return m_nCount;
}

DWORD CQorCodecTable::GetCodecDWORD(DWORD i, const char *entry) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CVsString section = GetCodecSection(i);
  if (section.IsEmpty() || !entry)
    return 0;
  return QorGetIniDWORD(Key(section, entry), 0);
}

CVsString CQorCodecTable::GetCodecString(DWORD i, const char *entry) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CVsString section = GetCodecSection(i);
  if (section.IsEmpty() || !entry)
    return CVsString();
  return QorGetIniString(Key(section, entry), "");
}

bool CQorCodecTable::GetCodecEnabled(DWORD i) { return GetCodecDWORD(i, "Enabled") != 0; }
DWORD CQorCodecTable::GetCodecOrder(DWORD i) { return GetCodecDWORD(i, "Order"); }
DWORD CQorCodecTable::GetCodecMagicNumber(DWORD i) { return GetCodecDWORD(i, "MagicNumber"); }
CVsString CQorCodecTable::GetCodecRTPMap(DWORD i) { return GetCodecString(i, "RTPMap"); }
DWORD CQorCodecTable::GetCodecSamplesPerFrame(DWORD i) {
  return GetCodecDWORD(i, "SamplesPerFrame");
}
DWORD CQorCodecTable::GetCodecDTMFSamplesPerFrame(DWORD i) {
  return GetCodecDWORD(i, "DTMFSamplesPerFrame");
}
DWORD CQorCodecTable::GetActualCodecInternalMagicNumber(DWORD i) {
  return GetCodecDWORD(i, "InternalMagicNumber");
}
CVsString CQorCodecTable::GetCodecDialPrefixesForceOnList(DWORD i) {
  return GetCodecString(i, "DialPrefixesForceOn");
}
CVsString CQorCodecTable::GetCodecDialPrefixesForceOffList(DWORD i) {
  return GetCodecString(i, "DialPrefixesForceOff");
}

DWORD CQorCodecTable::GetCodecInternalMagicNumber(DWORD i) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CountLocked();
  auto it = m_toInternal.find(i);
  return it == m_toInternal.end() ? kAbsent : it->second;
}

DWORD CQorCodecTable::GetCodecNumberFromInternalMagicNumber(DWORD internal) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CountLocked();
  auto it = m_fromInternal.find(internal);
  return it == m_fromInternal.end() ? kAbsent : it->second;
}

bool CQorCodecTable::GetCodecAllowEnable(DWORD i) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CVsString section = GetCodecSection(i);
  if (section.IsEmpty())
    return false;
  // Enabling is allowed only while the Enabled value is not permanent.
  return !QorIsIniPermanent(Key(section, "Enabled"));
}

void CQorCodecTable::SetCodec(DWORD i, bool enabled) {
  std::lock_guard<std::recursive_mutex> g(ModuleLock());
  CVsString section = GetCodecSection(i);
  if (section.IsEmpty())
    return;
  QorSetIniDWORD(Key(section, "Enabled"), enabled ? 1 : 0, false);
}

// Layered settings store.
#include "settings/qorsettings.h"

#include "settings/qorsettingshelpers.h"
#include "foundation/vscipher.h"
#include "foundation/vsfile.h"
#include "foundation/vspath.h"
#include "foundation/vsregistry.h"
#include "foundation/vsstream.h"
#include "portability/registry.h"
#include "portability/resource.h"
#include "portability/weburl.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Linked-in copy of the built-in INI text. It is handed to SetRawResource under id 130 when the
// INI resource row is found but locking it yields no data.
extern const unsigned char g_qorBuiltInIni[];
extern const size_t g_qorBuiltInIni_size;

namespace {

// Registry path used whenever SetOverrideKeyPath is given null or an empty string.
const char kDefaultKeyPath[] = "SOFTWARE\\OndrelNetworksInc\\Fenwa";
// Stored in saved to mean the key had no value in settings before its first memory override.
// UndoMemoryOverride then removes the key instead of restoring it.
const char kNoValueMarker[] = "E6AA93DD73C4420e806EAEC324A5A286";
// A key K counts as permanent when "permanent:" + K is set. Permanent keys skip the registry, so
// only memory and the INI layers can supply them.
const char kPermanentPrefix[] = "permanent:";
const char kUpgradedMarker[] = "general:UpgradedRegistryAtPrivateBuildNumber";
const char kCleanedMarker[] = "general:CleanedRegistryAtPrivateBuildNumber";
const char kCleanRequest[] = "general:CleanRegistryPrivateBuildNumber";
const char kIniBuild[] = "general:PrivateBuildNumber";
const WORD kBuiltInIniResource = 130;
// Cap on an INI file: 4 << 20 = 4194304 bytes. LoadTextFile passes a limit one byte above this, so
// any larger size is detected and refused.
const DWORD kMaxIniFileBytes = 4u << 20;
const char kDownloadUrlSetting[] = "message_window_settings:BackupCheckForMessagesURL";
// Every stored password is encrypted as exactly this many bytes. At most 1023 of them are
// password, so the last byte is always zero, which IsPasswordBlock relies on.
const size_t kPasswordBlock = 1024;
// The password store's key when no INI names another. This is obfuscation: the
// registry file's mode (0600) is what keeps other users out.
const char kBuiltInPasswordKey[] = "q7#Lm2vR!x9Tf4Kp0Zc8Wn3Hs6Bd1Yg5Je@Ua;Xo$Vi&Er";
// An INI layer may name another cipher key. It is read with useRegistry false, so a registry value
// under this name never changes it.
const char kPasswordKeySetting[] = "security:PasswordStoreKey";

// A copy with a buffer of its own, so no reference count is shared with the maps.
CVsString Unique(const CVsString &s) { return CVsString(s.SafeGetStr()); }
// A null pointer becomes an empty string.
CVsString Unique(const char *s) { return CVsString(s ? s : ""); }

// Default question handler: prints the question and answers 0. LoadStaticSettings takes any answer
// other than 6 as refusal, so with this handler an out-of-date INI makes the load return false.
int DefaultQuestion(const char *text, const char *caption, UINT) {
  fprintf(stderr, "%s: %s\n", caption, text);
  return 0;
}

// Returns false with out untouched when the file is absent, cannot be loaded, or exceeds
// kMaxIniFileBytes. Only the last case is reported on stderr.
bool LoadTextFile(const CVsString &path, std::string &out) {
  if (!VsDoesFileExist(path, true))
    return false;
  unsigned char *buf = nullptr;
  DWORD size = 0;
  if (!VsLoadFileToMemory(path, buf, &size, kMaxIniFileBytes + 1) || !buf)
    return false;
  bool ok = size <= kMaxIniFileBytes;
  if (ok)
    out.assign(reinterpret_cast<const char *>(buf), size);
  // The loaded buffer is freed whether or not the text was taken.
  delete[] buf;
  if (!ok)
    fprintf(stderr, "settings: %s is larger than %u bytes and is left out\n", path.SafeGetStr(),
            kMaxIniFileBytes);
  return ok;
}

}  // namespace

// settings holds all INI layers merged, later layers overwriting earlier ones. saved and memory
// track memory overrides, and messages caches GetMessage results by id.
struct CQorSettingsStore::TState {
  CQorIniMap settings{true, 3607};
  // The value each key had in settings just before its first memory override, or kNoValueMarker
  // when it had none.
  CQorIniMap saved{true, 101};
  // Memory overrides. Every getter looks here before the registry and the INI layers.
  CQorIniMap memory{true, 101};
  CVsListMap<DWORD, CVsString> messages{false, 101};
  std::string keyPath = kDefaultKeyPath;
  std::string programDir;
  TQuestion question = DefaultQuestion;
  // The provider's settings text of the last download and the URL setting it
  // came from; every load applies it as the last layer while that URL holds.
  std::string downloaded;
  std::string downloadedFrom;
  bool hasDownloaded = false;
};

CQorSettingsStore::CQorSettingsStore() : m_pState(new TState) {}
CQorSettingsStore::~CQorSettingsStore() { delete m_pState; }

CQorSettingsStore &QorSettingsStore() {
  // A function-local static is initialised once, even with concurrent first callers, and is never
  // deleted.
  static CQorSettingsStore *store = new CQorSettingsStore;  // lives until exit
  return *store;
}

void CQorSettingsStore::SetOverrideKeyPath(const char *path) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Null or empty restores the default path.
  m_pState->keyPath = path && *path ? path : kDefaultKeyPath;
}

CVsString CQorSettingsStore::GetOverrideKeyPath() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return Unique(m_pState->keyPath.c_str());
}

void CQorSettingsStore::SetProgramDirectory(const char *dir) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pState->programDir = dir ? dir : "";
}

CVsString CQorSettingsStore::GetProgramDirectory() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pState->programDir.empty())
    return Unique(m_pState->programDir.c_str());
  // With no directory set, the executable's directory is used.
  CVsString dir;
  VsGetExeDirectory(dir);
  return dir;
}

CVsString CQorSettingsStore::GetIniFilePath() {
  CVsString dir = GetProgramDirectory();
  return VsNormalizePath(CVsString(dir) + "/Fenwa.ini");
}

void CQorSettingsStore::SetQuestionHandler(TQuestion handler) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A null handler restores DefaultQuestion.
  m_pState->question = handler ? handler : TQuestion(DefaultQuestion);
}

// A string value, or the explicit empty value (a zero-length binary value, since
// the registry drops empty strings).
bool CQorSettingsStore::ReadRegistryText(const char *key, CVsString &out) {
  // Takes no lock of its own; the callers hold m_lock while it reads keyPath.
  const char *path = m_pState->keyPath.c_str();
  CVsString text;
  if (VsRegQueryStringValue(HKEY_CURRENT_USER, path, key, text)) {
    out = Unique(text);
    return true;
  }
  unsigned char *blob = nullptr;
  DWORD length = 0;
  if (!VsRegQueryBLOBValue(HKEY_CURRENT_USER, path, key, blob, length))
    return false;
  // The blob is freed before its length is checked. Only a zero-length blob stands for a stored
  // empty string; any other binary value is not text, and false is returned.
  delete[] blob;
  if (length != 0)
    return false;
  out = "";
  return true;
}

// Order of lookup: memory override, then the registry (unless useRegistry is false or the key is
// permanent), then the merged INI layers, then defaultValue. For example, a key set to 5 in an INI
// file and to 7 in the registry reads 7, or 5 with useRegistry false.
CVsString CQorSettingsStore::GetIniString(const char *key, const char *defaultValue,
                                          bool useRegistry) {
  if (!key)
    return Unique(defaultValue);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (const CVsString *v = m_pState->memory.LookupPtr(key))
    return Unique(*v);
  CVsString text;
  if (useRegistry && !IsIniPermanent(key) && ReadRegistryText(key, text))
    return text;
  if (const CVsString *v = m_pState->settings.LookupPtr(key))
    return Unique(*v);
  return Unique(defaultValue);
}

DWORD CQorSettingsStore::GetIniDWORD(const char *key, DWORD defaultValue) {
  if (!key)
    return defaultValue;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Memory values are kept as text and converted here by QorDWORDToStringWithNot, as are INI
  // values below.
  if (const CVsString *v = m_pState->memory.LookupPtr(key))
    return QorDWORDToStringWithNot(*v);
  DWORD value = 0;
  if (!IsIniPermanent(key) &&
      VsRegQueryDWORDValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), key, value))
    return value;
  if (const CVsString *v = m_pState->settings.LookupPtr(key))
    return QorDWORDToStringWithNot(*v);
  return defaultValue;
}

bool CQorSettingsStore::IsIniPermanent(const char *key) {
  // Keys that already start with the prefix are never permanent. This ends the recursion: the
  // GetIniDWORD call below asks IsIniPermanent about "permanent:K", which returns false at once.
  if (!key || !*key || strncasecmp(key, kPermanentPrefix, strlen(kPermanentPrefix)) == 0)
    return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CVsString marker = CVsString(kPermanentPrefix) + key;
  // In the INI layers the marker's mere presence counts, whatever its value. From memory or the
  // registry it must be nonzero.
  if (m_pState->settings.Find(marker))
    return true;
  return GetIniDWORD(marker, 0) != 0;
}

void CQorSettingsStore::RemoveIniPermanent(const char *key) {
  if (!key)
    return;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Removes the marker from the INI layers only. A marker in the registry or in a memory override
  // still makes the key permanent.
  m_pState->settings.RemoveKey(CVsString(kPermanentPrefix) + key);
}

// Takes no lock; callers hold m_lock. Does nothing when the key has no memory override, so a saved
// value without an override is left alone.
void CQorSettingsStore::UndoMemoryOverride(const char *key) {
  if (!m_pState->memory.RemoveKey(key))
    return;
  CVsString old;
  if (m_pState->saved.Lookup(key, old)) {
    if (old == kNoValueMarker)
      m_pState->settings.RemoveKey(key);
    else
      m_pState->settings.SetAt(key, old);
    m_pState->saved.RemoveKey(key);
  }
}

void CQorSettingsStore::OverrideMemoryIniSetting(const char *key, const char *value) {
  if (!key)
    return;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The old value is saved only on the first override. Overriding x to 1 and then to 2 still
  // restores x's value from before both.
  if (!m_pState->saved.Find(key)) {
    const CVsString *old = m_pState->settings.LookupPtr(key);
    m_pState->saved.SetAt(key, old ? Unique(*old) : CVsString(kNoValueMarker));
  }
  // The override is written into settings too, so code that walks the settings map sees it.
  m_pState->settings.SetAt(key, Unique(value));
  m_pState->memory.SetAt(key, Unique(value));
}

void CQorSettingsStore::SetIniString(const char *key, const char *value, bool memory) {
  if (!key || !*key)
    return;
  const char *v = value ? value : "";
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A stored value replaces any memory override; a memory value leaves the
  // registry alone.
  if (!memory)
    UndoMemoryOverride(key);
  // The default is chosen to differ from v: "" when v is non-empty, "foobar" when v is empty. A
  // key with no value anywhere therefore never compares equal and is always written.
  CVsString current = GetIniString(key, *v ? "" : "foobar", true);
  if (current == v)
    return;
  if (memory) {
    OverrideMemoryIniSetting(key, v);
    return;
  }
  const char *path = m_pState->keyPath.c_str();
  // An empty value is stored as a zero-length binary value, which ReadRegistryText reads back as
  // an explicit empty string.
  if (*v) {
    VsRegSetStringValue(HKEY_CURRENT_USER, path, key, v);
  } else {
    static const unsigned char kNothing = 0;
    VsRegSetBLOBValue(HKEY_CURRENT_USER, path, key, &kNothing, 0);
  }
}

void CQorSettingsStore::SetIniDWORD(const char *key, DWORD value, bool memory) {
  if (!key || !*key)
    return;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!memory)
    UndoMemoryOverride(key);
  // Same trick as in SetIniString: the default is 0xFFFFFFFF when value is 0 and 0 otherwise, so
  // an absent key is always written.
  DWORD current = GetIniDWORD(key, value == 0 ? 0xFFFFFFFFu : 0u);
  if (current == value)
    return;
  if (memory) {
    char text[16];
    // 16 bytes holds the longest unsigned 32-bit value, 4294967295 (10 digits), plus its
    // terminator.
    snprintf(text, sizeof text, "%u", value);
    OverrideMemoryIniSetting(key, text);
    return;
  }
  VsRegSetDWORDValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), key, value);
}

// Removes the registry value and any memory override. A value from the INI layers stays and is
// what later reads return.
void CQorSettingsStore::DeleteIni(const char *key) {
  if (!key)
    return;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  VsRegDeleteValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), key);
  UndoMemoryOverride(key);
}

void CQorSettingsStore::SetIniPassword(const char *key, const char *password, bool memory) {
  if (!key || !*key)
    return;
  if (memory) {
    // Memory passwords are kept as plain text in the override map; nothing is encrypted or written
    // to the registry.
    SetIniString(key, password, true);
    return;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  unsigned char block[kPasswordBlock] = {};
  const char *pw = password ? password : "";
  // Longer passwords are cut to 1023 bytes. The rest of the block stays zero, which is the shape
  // IsPasswordBlock checks.
  memcpy(block, pw, std::min(strlen(pw), kPasswordBlock - 1));
  CVsString cipherKey = GetIniString(kPasswordKeySetting, kBuiltInPasswordKey, false);
  // An empty key setting falls back to the built-in key, as GetIniPassword does, so both sides use
  // the same key.
  if (cipherKey.IsEmpty())
    cipherKey = kBuiltInPasswordKey;
  CVsMemoryStream *out = new CVsMemoryStream(1024);
  CVsDES *des = new CVsDES;
  des->OpenWrite(cipherKey, out, CVsDES::DESMode3, CVsDES::DESLength3);
  DWORD written = 0;
  bool ok = des->IsOpen() && des->Write(block, DWORD(kPasswordBlock), &written);
  des->Close();
  des->Unreference();
  // The plain text is wiped from the stack once encrypted.
  memset(block, 0, sizeof block);
  if (ok) {
    // Only after a successful encryption: the override is dropped and the old value deleted,
    // whatever its type, before the new blob is written.
    UndoMemoryOverride(key);
    VsRegDeleteValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), key);
    VsRegSetBLOBValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), key, out->GetBuffer(),
                      out->GetBufferSize());
  }
  // The cipher text buffer is wiped whether or not it was stored.
  memset(out->GetBuffer(), 0, out->GetBufferSize());
  out->Unreference();
}

namespace {

// A block written by SetIniPassword: the password, then zeros to the end. A
// block decrypted with another key is noise and breaks this (the chance that
// 1000-odd noise bytes are all zero is nil).
bool IsPasswordBlock(const unsigned char *block) {
  const unsigned char *end = block + kPasswordBlock;
  // The first zero byte ends the password. From there, every byte to the end must be zero. For
  // example, "abc" followed by 1021 zeros passes, and a block without any zero byte fails.
  const unsigned char *zero = static_cast<const unsigned char *>(memchr(block, 0, kPasswordBlock));
  if (!zero)
    return false;
  for (const unsigned char *p = zero; p < end; ++p)
    if (*p)
      return false;
  return true;
}

}  // namespace

// Lookup order: memory override, then the decrypted registry blob (unless the key is permanent),
// then the INI layers and the default via GetIniString without the registry.
CVsString CQorSettingsStore::GetIniPassword(const char *key, const char *defaultValue) {
  if (!key)
    return Unique(defaultValue);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (const CVsString *v = m_pState->memory.LookupPtr(key))
    return Unique(*v);
  CVsString result;
  unsigned char *blob = nullptr;
  DWORD length = 0;
  if (!IsIniPermanent(key) &&
      VsRegQueryBLOBValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), key, blob, length) &&
      length > 0) {
    CVsString cipherKey = GetIniString(kPasswordKeySetting, kBuiltInPasswordKey, false);
    if (cipherKey.IsEmpty())
      cipherKey = kBuiltInPasswordKey;
    CVsMemoryStream *in = new CVsMemoryStream(1024);
    in->Write(blob, length, nullptr);
    CVsDES *des = new CVsDES;
    des->OpenRead(cipherKey, in, CVsDES::DESMode3, CVsDES::DESLength3);
    // One byte more than the block, so the text read below is always terminated.
    unsigned char plain[kPasswordBlock + 1] = {};
    DWORD got = 0;
    // The decrypted data is used only when a full 1024-byte block comes back and has the shape
    // SetIniPassword writes. Anything else is reported and ignored.
    if (des->IsOpen() && des->Read(plain, DWORD(kPasswordBlock), &got) && got == kPasswordBlock &&
        IsPasswordBlock(plain)) {
      result = reinterpret_cast<const char *>(plain);
    } else {
      fprintf(stderr, "settings: the stored %s does not decrypt with the password store's key; not used\n", key);
    }
    memset(plain, 0, sizeof plain);
    des->Close();
    des->Unreference();
    memset(in->GetBuffer(), 0, in->GetBufferSize());
    in->Unreference();
  }
  delete[] blob;
  // An empty result, from a failed decryption or an empty stored password, falls back to the INI
  // layers and then the default.
  if (result.IsEmpty())
    result = GetIniString(key, defaultValue, false);
  return result;
}

void CQorSettingsStore::ParseLayer(const char *text, bool clear) {
  // clear is true only for the built-in layer, which starts the merged map afresh.
  QorParseIniFile(text, m_pState->settings, clear, false);
}

// Accepts only "language_" + at least one letter, digit, '_' or '-' + ".ini", with prefix and
// suffix matched case-insensitively. "language_de.ini" (15 characters) passes; "language_.ini"
// (13) and any name holding '.', '/' or '\\' in the middle fail.
bool QorIsLanguageIniFileName(const char *name) {
  if (!name || strncasecmp(name, "language_", 9) != 0)
    return false;
  size_t n = strlen(name);
  if (n <= 9 + 4 || strcasecmp(name + n - 4, ".ini") != 0)
    return false;
  for (size_t i = 9; i < n - 4; ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-'))
      return false;
  }
  return true;
}

void CQorSettingsStore::ApplyDownloadedLayer() {
  if (!m_pState->hasDownloaded)
    return;
  // The download belongs to the URL setting it came from. Once that setting reads differently, the
  // text is dropped and no longer applied.
  if (m_pState->downloadedFrom != GetIniString(kDownloadUrlSetting, "", true).SafeGetStr()) {
    m_pState->downloaded.clear();
    m_pState->downloadedFrom.clear();
    m_pState->hasDownloaded = false;
    return;
  }
  CQorIniMap downloaded(true, 101);
  QorParseIniFile(m_pState->downloaded.c_str(), downloaded, true, true);
  for (TVsStrick_VS_POS pos = downloaded.GetHeadPosition(); pos;
       pos = downloaded.GetNextPosition(pos)) {
    const CVsString &key = downloaded.GetKeyAt(pos);
    // Protected keys are never taken from a download. Permanent keys are taken only where
    // QorDownloadMaySetPermanentKey allows.
    if (QorIsProtectedSettingKey(key) || (IsIniPermanent(key) && !QorDownloadMaySetPermanentKey(key)))
      continue;
    // A memory override set before the text arrived stays in effect; the
    // download becomes what undoing it brings back.
    if (m_pState->memory.Find(key))
      m_pState->saved.SetAt(key, Unique(downloaded.GetValueAt(pos)));
    else
      m_pState->settings.SetAt(key, Unique(downloaded.GetValueAt(pos)));
  }
}

bool CQorSettingsStore::DownloadSettings(const TFetch &fetch) {
  // Read before the lock is taken (GetIniString locks on its own). It is kept to check, after the
  // fetch, that the URL setting did not change meanwhile.
  const CVsString setting = GetIniString(kDownloadUrlSetting, "", true);
  if (setting.IsEmpty())
    return false;
  CVsString url = QorGetURLWithCookies(setting);
  // Whoever answers this request would otherwise set any key: only an
  // authenticated server is asked.
  if (!WebUrlIsHttps(url.SafeGetStr())) {
    fprintf(stderr, "settings: the settings download needs an https URL; skipped\n");
    return false;
  }
  // No lock is held here: a slow server must not stall every settings reader.
  std::string text;
  // A missing fetcher or a failed fetch leaves any earlier download in place.
  if (!fetch || !fetch(url, text))
    return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A reload while the request ran may have changed the URL: then the text is stale.
  if (setting.Compare(GetIniString(kDownloadUrlSetting, "", true), false) != 0)
    return false;
  // The fetched text is moved in, not copied. ApplyDownloadedLayer then parses it into settings,
  // and each later LoadIni applies it again as its last stage.
  m_pState->downloaded.swap(text);
  m_pState->downloadedFrom = setting.SafeGetStr();
  m_pState->hasDownloaded = true;
  ApplyDownloadedLayer();
  return true;
}

void CQorSettingsStore::LoadIni(int stage) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Runs every stage from stage up to LoadIniDone, in enum order; a negative stage counts as the
  // first. Starting at LoadIniBuiltIn therefore rebuilds every layer, while a later start only
  // adds layers on top.
  for (int s = stage < 0 ? 0 : stage; s < LoadIniDone; ++s) {
    switch (s) {
    case LoadIniBuiltIn: {
      HRSRC row = FindResource(nullptr, MAKEINTRESOURCE(kBuiltInIniResource), "INI");
      // When the resource row exists but yields no data, the linked-in copy is registered under
      // the same id and the lookup below repeated.
      if (row && !LockResource(LoadResource(nullptr, row)))
        SetRawResource(kBuiltInIniResource, g_qorBuiltInIni, DWORD(g_qorBuiltInIni_size));
      const void *data = row ? LockResource(LoadResource(nullptr, row)) : nullptr;
      std::string text;
      if (data)
        text.assign(static_cast<const char *>(data), SizeofResource(nullptr, row));
      // A reload starts from scratch: memory overrides and what they saved go too.
      m_pState->memory.RemoveAll();
      m_pState->saved.RemoveAll();
      ParseLayer(text.c_str(), true);
      break;
    }
    case LoadIniBesideProgram: {
      std::string text;
      if (LoadTextFile(GetIniFilePath(), text))
        ParseLayer(text.c_str(), false);
      break;
    }
    case LoadIniLanguage: {
      // Read with the registry, so a user's stored choice picks the file. "default", in any case,
      // means no language layer.
      CVsString name = GetIniString("language:ini_file", "", true);
      if (name.IsEmpty() || name.Compare("default", true) == 0)
        break;
      if (!QorIsLanguageIniFileName(name)) {
        fprintf(stderr, "settings: language file name \"%s\" refused\n", name.SafeGetStr());
        break;
      }
      std::string text;
      CVsString path = VsNormalizePath(GetProgramDirectory() + "/" + name);
      if (LoadTextFile(path, text))
        ParseLayer(text.c_str(), false);
      break;
    }
    case LoadIniDownloaded:
      ApplyDownloadedLayer();
      break;
    }
  }
}

namespace {

// Whether the key holds sub-keys or values other than the build markers.
bool HoldsMoreThanMarkers(const char *keyPath) {
  CVsList<CVsString> keys;
  if (VsRegQuerySubKeys(HKEY_CURRENT_USER, keyPath, keys) && keys.GetCount() > 0)
    return true;
  CVsList<CVsString> names;
  CVsList<DWORD> types;
  if (!VsRegQuerySubValues(HKEY_CURRENT_USER, keyPath, names, types))
    return false;
  for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;) {
    const CVsString &name = names.GetNext(pos);
    if (name.Compare(kUpgradedMarker, true) != 0 && name.Compare(kCleanedMarker, true) != 0)
      return true;
  }
  return false;
}

}  // namespace

// Compares the build number from the INI layers (not the registry) with the compiled build. Any
// difference, older or newer, counts as out of date.
bool CQorSettingsStore::OutOfDate() {
  return QorGetCompareReleaseNumber(GetIniString(kIniBuild, "", false)) !=
         QorGetCompareReleaseNumber(QOR_BUILD_TEXT);
}

bool CQorSettingsStore::LoadStaticSettings() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The registry is upgraded before any layer is loaded, so the reads below see the renamed
  // values.
  UpgradeRegistry();
  LoadIni(LoadIniBuiltIn);
  if (OutOfDate()) {
    CVsString path = GetIniFilePath();
    CVsString text = CVsString("Your local INI file \"") + path +
                     "\" is out of date.\r\nPlease remove this file or update to the latest INI "
                     "file before continuing.\r\n\r\nWould you like to have this INI file "
                     "automatically removed?";
    // The load goes on only when the handler answers 6. Any other answer, including
    // DefaultQuestion's 0, ends it with false.
    if (m_pState->question(text, "Fenwa INI file out of date", 36) != 6)
      return false;
    VsDeleteFile(path);
    // Deleting the file and reloading from LoadIniBuiltIn rebuilds every layer without it. If the
    // build still differs, the error is shown and the load fails.
    LoadIni(LoadIniBuiltIn);
    if (OutOfDate()) {
      CVsString error = CVsString("Could not remove INI file \"") + path + "\".";
      m_pState->question(error, "Fenwa INI file error", 16);
      return false;
    }
  }
  // The build number that asks for a clean comes from the INI files only.
  if (QorGetCompareReleaseNumber(GetIniString(kCleanedMarker, "", true)) <
      QorGetCompareReleaseNumber(GetIniString(kCleanRequest, "", false))) {
    // A hand-made, restored or seeded file has no clean marker: what the
    // clean deletes is kept in a copy first, or nothing is deleted.
    if (HoldsMoreThanMarkers(m_pState->keyPath.c_str())) {
      // RegKeepCopy returns the copy's path, or an empty string when it failed. In that case the
      // settings are kept as they are, and the load still returns true.
      std::string copy = RegKeepCopy("before-clean");
      if (copy.empty()) {
        fprintf(stderr, "settings: the stored settings were not cleaned: no copy of %s could be written\n",
                RegGetFileName().c_str());
        return true;
      }
      fprintf(stderr, "settings: the stored settings are cleaned for this build; the earlier ones are kept in %s\n",
              copy.c_str());
    }
    // The whole key is deleted, then both markers are written so that neither the clean nor the
    // upgrade runs again for this build.
    VsRegDeleteKey(HKEY_CURRENT_USER, m_pState->keyPath.c_str());
    VsRegSetStringValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), kCleanedMarker,
                        QOR_BUILD_TEXT);
    // The clean took the upgrade marker with it; the upgrade is done all the same.
    VsRegSetStringValue(HKEY_CURRENT_USER, m_pState->keyPath.c_str(), kUpgradedMarker,
                        QOR_BUILD_TEXT);
  }
  return true;
}

namespace {

// Numbered from 1. Each op is one action of UpgradeRegistry's rename loop.
enum TUpgradeOp { MoveNumber = 1, MoveText, MoveBlob, DeleteOld, CopyNumber, NumberToText };

struct TRename {
  TUpgradeOp op;
  std::string from, to;
};

std::vector<TRename> RenameTable() {
  std::vector<TRename> t;
  // Adds from→to and then fromN→toN for N = 1 to last. RegistrationServer therefore gives 11
  // entries, from "general:RegistrationServer" to "general:RegistrationServer10". An empty to
  // (DeleteOld) stays empty.
  auto suffixed = [&](TUpgradeOp op, const std::string &from, const std::string &to, int last) {
    t.push_back({op, from, to});
    for (int i = 1; i <= last; ++i)
      t.push_back({op, from + std::to_string(i), to.empty() ? to : to + std::to_string(i)});
  };
  suffixed(MoveText, "general:RegistrationServer", "general:ProxyServer", 10);
  // The copy must run before the move below: the move deletes settings:AudioDeviceID, and in the
  // other order the speaker ID would never be written.
  t.push_back({CopyNumber, "settings:AudioDeviceID", "settings:SpeakerAudioDeviceID"});
  t.push_back({MoveNumber, "settings:AudioDeviceID", "settings:MicrophoneAudioDeviceID"});
  suffixed(MoveNumber, "general:RegistrationServerEnabled", "general:ProxyServerEnabled", 10);
  suffixed(DeleteOld, "general:RegistrationServerPort", "", 10);
  suffixed(DeleteOld, "general:UseInternalIP", "", 10);
  for (const char *k : {"permanent:g711u:Enabled", "permanent:g711a:Enabled", "g711u_button:Hide",
                        "g711a_button:Hide"})
    t.push_back({DeleteOld, k, ""});
  // to equals from: the marker is rewritten under its own name as decimal text, which
  // UpgradeRegistry and LoadStaticSettings read as a string.
  for (const char *k : {kUpgradedMarker, kIniBuild, kCleanedMarker})
    t.push_back({NumberToText, k, k});
  t.push_back({DeleteOld, "settings:MillisecondsUntilAutoAnswer", ""});
  t.push_back({MoveNumber, "settings:ForceSpeakerKHzRate", "settings:ForceSpeakerHzRate"});
  t.push_back({MoveNumber, "settings:ForceMicrophoneKHzRate", "settings:ForceMicrophoneHzRate"});
  return t;
}

// Moves or copies one value between two places; the source is deleted only when
// it is a different place from the target.
void MoveValue(HKEY fromRoot, HKEY toRoot, const char *path, const std::string &from,
               const std::string &to, DWORD type, bool keepOld) {
  // same guards the case where source and target are one value. Deleting it after writing would
  // lose it.
  bool same = fromRoot == toRoot && from == to;
  bool wrote = false;
  if (type == REG_DWORD) {
    DWORD d;
    if (VsRegQueryDWORDValue(fromRoot, path, from.c_str(), d))
      wrote = VsRegSetDWORDValue(toRoot, path, to.c_str(), d);
  } else if (type == REG_SZ) {
    CVsString s;
    if (VsRegQueryStringValue(fromRoot, path, from.c_str(), s))
      wrote = VsRegSetStringValue(toRoot, path, to.c_str(), s);
  } else if (type == REG_BINARY) {
    unsigned char *b = nullptr;
    DWORD n = 0;
    // A zero-length blob is not moved.
    if (VsRegQueryBLOBValue(fromRoot, path, from.c_str(), b, n) && n > 0)
      wrote = VsRegSetBLOBValue(toRoot, path, to.c_str(), b, n);
    delete[] b;
  }
  // The source is deleted only after a successful write, so a failed write keeps the old value.
  if (wrote && !keepOld && !same)
    VsRegDeleteValue(fromRoot, path, from.c_str());
}

// True when the user's tree already holds the value as the machine-wide list has
// it: on this platform both roots are one tree, so every value is "already there"
// and moving it would only delete it.
bool AlreadyInUserTree(const char *path, const char *name, DWORD type) {
  if (type == REG_DWORD) {
    DWORD a, b;
    return VsRegQueryDWORDValue(HKEY_LOCAL_MACHINE, path, name, a) &&
           VsRegQueryDWORDValue(HKEY_CURRENT_USER, path, name, b) && a == b;
  }
  if (type == REG_SZ) {
    CVsString a, b;
    return VsRegQueryStringValue(HKEY_LOCAL_MACHINE, path, name, a) &&
           VsRegQueryStringValue(HKEY_CURRENT_USER, path, name, b) && a == b;
  }
  unsigned char *a = nullptr, *b = nullptr;
  DWORD na = 0, nb = 0;
  bool equal = VsRegQueryBLOBValue(HKEY_LOCAL_MACHINE, path, name, a, na) &&
               VsRegQueryBLOBValue(HKEY_CURRENT_USER, path, name, b, nb) && na == nb &&
               (na == 0 || memcmp(a, b, na) == 0);
  delete[] a;
  delete[] b;
  return equal;
}

}  // namespace

void CQorSettingsStore::UpgradeRegistry() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The marker is read as text first, then as a number, for stores that still hold it as a DWORD.
  CVsString marker = GetIniString(kUpgradedMarker, "", true);
  if (marker.IsEmpty()) {
    DWORD n = GetIniDWORD(kUpgradedMarker, 0);
    if (n)
      marker = CVsString(std::to_string(n).c_str());
  }
  // Stores already upgraded at this build or later are left alone. A store with no marker is
  // always upgraded.
  if (!marker.IsEmpty() &&
      QorGetCompareReleaseNumber(marker) >= QorGetCompareReleaseNumber(QOR_BUILD_TEXT))
    return;
  const char *path = m_pState->keyPath.c_str();
  CVsList<CVsString> names;
  CVsList<DWORD> types;
  // The name and type lists are walked in step, stopping at the end of the shorter one.
  VsRegQuerySubValues(HKEY_LOCAL_MACHINE, path, names, types);
  TVsStrick_VS_POS t = types.GetHeadPosition();
  for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos && t;) {
    std::string name = names.GetNext(pos).SafeGetStr();
    DWORD type = types.GetNext(t);
    // Only number, text and binary values are carried over.
    if (type != REG_DWORD && type != REG_SZ && type != REG_BINARY)
      continue;
    if (AlreadyInUserTree(path, name.c_str(), type))
      continue;
    MoveValue(HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, path, name, name, type, false);
  }
  for (const TRename &r : RenameTable()) {
    switch (r.op) {
    case MoveNumber:
      MoveValue(HKEY_CURRENT_USER, HKEY_CURRENT_USER, path, r.from, r.to, REG_DWORD, false);
      break;
    case MoveText:
      MoveValue(HKEY_CURRENT_USER, HKEY_CURRENT_USER, path, r.from, r.to, REG_SZ, false);
      break;
    case MoveBlob:
      MoveValue(HKEY_CURRENT_USER, HKEY_CURRENT_USER, path, r.from, r.to, REG_BINARY, false);
      break;
    case DeleteOld:
      VsRegDeleteValue(HKEY_CURRENT_USER, path, r.from.c_str());
      break;
    case CopyNumber:
      MoveValue(HKEY_CURRENT_USER, HKEY_CURRENT_USER, path, r.from, r.to, REG_DWORD, true);
      break;
    case NumberToText: {
      DWORD d;
      if (VsRegQueryDWORDValue(HKEY_CURRENT_USER, path, r.from.c_str(), d)) {
        VsRegDeleteValue(HKEY_CURRENT_USER, path, r.from.c_str());
        VsRegSetStringValue(HKEY_CURRENT_USER, path, r.to.c_str(), std::to_string(d).c_str());
      }
      break;
    }
    }
  }
  // Written even when some steps failed, so the upgrade runs once per newer build.
  VsRegSetStringValue(HKEY_CURRENT_USER, path, kUpgradedMarker, QOR_BUILD_TEXT);
}

void CQorSettingsStore::ApplyIniSettingsBasedOnMapPrefix(const char *prefix,
                                                         IQorMenuCommandTarget *ui) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The runner may change the map it walks; it walks a copy.
  CQorIniMap copy(m_pState->settings);
  QorSetIniSettingsBasedOnMapSettings(prefix, copy, ui, false, *this);
}

CVsString CQorSettingsStore::GetMessage(DWORD id) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Cached texts are kept across LoadIni, which does not clear messages.
  if (const CVsString *cached = m_pState->messages.LookupPtr(id))
    return Unique(*cached);
  // The table ends at the first row with a null key.
  for (const TQorMessageRow *row = g_qorMessageTable; row->key; ++row) {
    if (row->id != id)
      continue;
    CVsString text = GetIniString(row->key, "", true);
    CVsString conversions;
    // A replaced format text must take the arguments the caller passes.
    if (row->conversions &&
        (!QorFormatConversions(text, conversions) || conversions != row->conversions))
      text = row->builtInText;
    m_pState->messages.SetAt(id, text);
    return Unique(text);
  }
  // An id absent from the table gives an empty string and is not cached.
  return CVsString("");
}

// Reads through the registry as well, unlike the store's own INI-only reads.
CVsString QorGetIniString(const char *key, const char *defaultValue) {
  return QorSettingsStore().GetIniString(key, defaultValue, true);
}
DWORD QorGetIniDWORD(const char *key, DWORD defaultValue) {
  return QorSettingsStore().GetIniDWORD(key, defaultValue);
}
// Any nonzero value is true. The default is passed as 1 or 0.
bool QorGetIniBool(const char *key, bool defaultValue) {
  return QorSettingsStore().GetIniDWORD(key, defaultValue ? 1 : 0) != 0;
}
void QorSetIniString(const char *key, const char *value, bool memory) {
  QorSettingsStore().SetIniString(key, value, memory);
}
void QorSetIniDWORD(const char *key, DWORD value, bool memory) {
  QorSettingsStore().SetIniDWORD(key, value, memory);
}
void QorSetIniBool(const char *key, bool value, bool memory) {
  QorSettingsStore().SetIniDWORD(key, value ? 1 : 0, memory);
}
void QorDeleteIni(const char *key) { QorSettingsStore().DeleteIni(key); }
bool QorIsIniPermanent(const char *key) { return QorSettingsStore().IsIniPermanent(key); }
void QorRemoveIniPermanent(const char *key) { QorSettingsStore().RemoveIniPermanent(key); }
void QorApplyIniSettingsBasedOnMapPrefix(const char *prefix, IQorMenuCommandTarget *ui) {
  QorSettingsStore().ApplyIniSettingsBasedOnMapPrefix(prefix, ui);
}

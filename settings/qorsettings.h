// The layered settings store: per-user values in the registry, in-memory values
// loaded from INI texts (built-in, beside the program, language, downloaded), and
// the caller's default; with permanent keys and memory-only overrides.
#pragma once

#include "settings/qorini.h"
#include "foundation/vsstring.h"
#include "portability/win32types.h"

#include <functional>
#include <mutex>
#include <string>

// The build of this program, as INI files and registry markers name it.
#define QOR_BUILD_TEXT "1105d"

class CQorSettingsStore : public IQorSettingsTarget {
 public:
  enum ELoadIniStage {
    LoadIniBuiltIn = 0,
    LoadIniBesideProgram = 1,
    LoadIniLanguage = 2,
    LoadIniDownloaded = 3,
    LoadIniDone = 4,
  };
  // Asks the user a question: text, caption, message box style; answers the
  // button id (6 for Yes).
  typedef std::function<int(const char *text, const char *caption, UINT style)> TQuestion;
  // Fetches the whole body at url into text; false on any failure. The program
  // hands in its web fetch: the store itself makes no network requests.
  typedef std::function<bool(const CVsString &url, std::string &text)> TFetch;

  CQorSettingsStore();
  ~CQorSettingsStore() override;

  // Every text handed out is a copy of its own, safe to keep on any thread.
  CVsString GetIniString(const char *key, const char *defaultValue, bool useRegistry = true);
  DWORD GetIniDWORD(const char *key, DWORD defaultValue);
  CVsString GetIniPassword(const char *key, const char *defaultValue);
  void SetIniString(const char *key, const char *value, bool memory) override;
  void SetIniDWORD(const char *key, DWORD value, bool memory) override;
  void SetIniPassword(const char *key, const char *value, bool memory) override;
  void DeleteIni(const char *key) override;
  void OverrideMemoryIniSetting(const char *key, const char *value);
  bool IsIniPermanent(const char *key);
  void RemoveIniPermanent(const char *key) override;
  // Loads the layers from stage on; the downloaded layer is the text of the last
  // DownloadSettings, never fetched here.
  void LoadIni(int stage);
  bool LoadStaticSettings();
  // Fetches the provider's settings text through fetch (without holding the
  // store's lock) and applies it as the last layer; true when it was applied.
  // Meant for a thread of its own: nothing waits for it.
  bool DownloadSettings(const TFetch &fetch);
  void UpgradeRegistry();
  void ApplyIniSettingsBasedOnMapPrefix(const char *prefix, IQorMenuCommandTarget *ui);
  CVsString GetMessage(DWORD id);

  // Where per-user values live below HKEY_CURRENT_USER (the command line's -r=).
  void SetOverrideKeyPath(const char *path);
  CVsString GetOverrideKeyPath();
  // The directory that holds Fenwa.ini and the language files; the program's own
  // directory unless set.
  void SetProgramDirectory(const char *dir);
  CVsString GetProgramDirectory();
  // Full path of the INI file beside the program.
  CVsString GetIniFilePath();
  void SetQuestionHandler(TQuestion handler);

  // The store's lock; held by callers that make several calls in a row.
  std::recursive_mutex &Lock() { return m_lock; }

  CQorSettingsStore(const CQorSettingsStore &) = delete;
  CQorSettingsStore &operator=(const CQorSettingsStore &) = delete;

 private:
  struct TState;
  bool ReadRegistryText(const char *key, CVsString &out);
  void UndoMemoryOverride(const char *key);
  void ParseLayer(const char *text, bool clear);
  void ApplyDownloadedLayer();
  bool OutOfDate();

  std::recursive_mutex m_lock;
  TState *m_pState;
};

// The process's store.
CQorSettingsStore &QorSettingsStore();

CVsString QorGetIniString(const char *key, const char *defaultValue);
DWORD QorGetIniDWORD(const char *key, DWORD defaultValue);
bool QorGetIniBool(const char *key, bool defaultValue);
void QorSetIniString(const char *key, const char *value, bool memory);
void QorSetIniDWORD(const char *key, DWORD value, bool memory);
void QorSetIniBool(const char *key, bool value, bool memory);
void QorDeleteIni(const char *key);
bool QorIsIniPermanent(const char *key);
void QorRemoveIniPermanent(const char *key);
void QorApplyIniSettingsBasedOnMapPrefix(const char *prefix, IQorMenuCommandTarget *ui);

// A language file name the store accepts: "language_" + letters, digits, "_" or
// "-" + ".ini", without any directory.
bool QorIsLanguageIniFileName(const char *name);
